/* A stand-in for i2c-tools' i2cget that costs what a small C program costs to
 * start, as the real one does on a board: for benchmarks, where the Python
 * stand-in beside this file would weigh its interpreter's start-up (some
 * 20 ms) into the daemon's figures. It answers only "-f -y 0 0x24 0x0A" and
 * prints the first word of the state file ($LW_I2C_STATE); it neither counts
 * calls nor knows the Python stand-in's other words, so tests keep using that.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    static const char* const expected[] = {"-f", "-y", "0", "0x24", "0x0A"};
    if (argc != 6) goto usage;
    for (int i = 0; i < 5; ++i)
        if (strcmp(argv[i + 1], expected[i]) != 0) goto usage;

    const char* path = getenv("LW_I2C_STATE");
    FILE* f = path != NULL ? fopen(path, "r") : NULL;
    char word[64];
    const int got = f != NULL && fscanf(f, "%63s", word) == 1;
    if (f != NULL) fclose(f);
    if (!got) {
        fputs("Error: Read failed\n", stderr);
        return 2;
    }
    printf("%s\n", word);
    return 0;

usage:
    fputs("i2cget (C stand-in): only '-f -y 0 0x24 0x0A' is answered\n", stderr);
    return 2;
}

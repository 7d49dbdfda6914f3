/* Stands one thread of a running process still, as a wedged thread stands:
 *   stall_thread PID NAME
 * stops the first thread of PID whose name (comm) is NAME with ptrace, says
 * STOPPED and its id, and keeps it stopped until the process ends or this
 * program gets SIGTERM; waits at most 30 min. Built for the board by the
 * board test; the host tests use ptrace from Python. */
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

static int thread_named(const char* pid, const char* name)
{
    char path[320];
    snprintf(path, sizeof path, "/proc/%s/task", pid);
    DIR* tasks = opendir(path);
    if (tasks == NULL) return -1;
    int found = -1;
    struct dirent* e;
    while (found < 0 && (e = readdir(tasks)) != NULL) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char comm[64] = "";
        snprintf(path, sizeof path, "/proc/%s/task/%s/comm", pid, e->d_name);
        FILE* f = fopen(path, "r");
        if (f == NULL) continue;
        if (fgets(comm, sizeof comm, f) != NULL) comm[strcspn(comm, "\n")] = '\0';
        fclose(f);
        if (strcmp(comm, name) == 0) found = atoi(e->d_name);
    }
    closedir(tasks);
    return found;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s PID NAME\n", argv[0]);
        return 2;
    }
    const int tid = thread_named(argv[1], argv[2]);
    if (tid < 0) {
        fprintf(stderr, "no thread named %s in %s\n", argv[2], argv[1]);
        return 1;
    }
    if (ptrace(PTRACE_SEIZE, tid, NULL, NULL) != 0 || ptrace(PTRACE_INTERRUPT, tid, NULL, NULL) != 0) {
        perror("ptrace");
        return 1;
    }
    int status = 0;
    if (waitpid(tid, &status, __WALL) != tid) {
        perror("waitpid");
        return 1;
    }
    printf("STOPPED %d\n", tid);
    fflush(stdout);
    /* Each later stop is kept; the thread's end (its process's) ends this. */
    for (int i = 0; i < 1800; ++i) {
        const pid_t r = waitpid(tid, &status, __WALL | WNOHANG);
        if (r == tid && (WIFEXITED(status) || WIFSIGNALED(status))) return 0;
        if (r < 0 && errno == ECHILD) return 0;
        sleep(1);
    }
    return 0;
}

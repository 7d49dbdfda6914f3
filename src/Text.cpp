#include "Text.h"

#include <unistd.h>

#include <cerrno>

const char* const PASSWORD_MASK = "********";

std::string cleanText(const std::string& text, std::size_t max)
{
    std::string out;
    out.reserve(text.size() < max ? text.size() : max);
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == '\t' || u == '\n' || u == '\r')
            out += ' ';
        else if (u < 0x20 || u > 0x7e)
            out += '?';
        else
            out += c;
    }
    if (out.size() > max) out = out.substr(0, max < 3 ? 0 : max - 3) + "...";
    return out;
}

std::string shellQuote(const std::string& word)
{
    const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                "0123456789@%+=:,./-_") == std::string::npos;
    if (plain) return word;
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

void writeLine(std::FILE* stream, const std::string& text)
{
    const std::string line = text + "\n";
    flockfile(stream);
    std::fflush(stream);
    const int fd = fileno(stream);
    if (fd < 0) {
        // A stream without a descriptor (in memory): stdio keeps it whole.
        std::fwrite(line.data(), 1, line.size(), stream);
    } else {
        for (std::size_t done = 0; done < line.size();) {
            const ssize_t n = write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the stream is gone: nothing to tell it
            done += static_cast<std::size_t>(n);
        }
    }
    funlockfile(stream);
}

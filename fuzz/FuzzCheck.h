// What every fuzz target shares: a check that stops the run with its reason
// (libFuzzer then keeps the input as a crash), and the input taken apart.
#ifndef LOGGERWATCH_FUZZCHECK_H
#define LOGGERWATCH_FUZZCHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define FUZZ_CHECK(condition, what)                                                        \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, what); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

namespace fuzz {

// The input cut at each NUL byte: one target gets several texts from one input.
inline std::vector<std::string> fields(const uint8_t* data, std::size_t size, std::size_t most)
{
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && out.size() < most)
            out.emplace_back();
        else
            out.back() += static_cast<char>(data[i]);
    }
    out.resize(most);
    return out;
}

// Printable ASCII only, plus the bytes in `also`.
inline bool printable(const std::string& text, const char* also = "")
{
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 || u > 0x7e) && std::string(also).find(c) == std::string::npos) return false;
    }
    return true;
}

// A file of the process's own, removed when the target is done with it.
class TempFile {
public:
    explicit TempFile(const std::string& text)
    {
        char name[] = "/tmp/lw-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) std::abort();
        _path = name;
        std::FILE* f = fdopen(fd, "wb");
        if (f == nullptr) std::abort();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    ~TempFile() { std::remove(_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const char* path() const { return _path.c_str(); }

private:
    std::string _path;
};

}  // namespace fuzz

#endif

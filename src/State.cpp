#include "State.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>

#include "Text.h"

namespace {

const char* const HEADER = "loggerwatch-state 2";
// Read as well: its records are taken over by the sources that claim them.
const char* const HEADER_1 = "loggerwatch-state 1";

std::mutex storeMutex;
std::string directory;
std::string file;
std::map<std::string, std::string> records;
bool writeFailed = false;
bool readOnly = false;
int versionRead = 0;

// Keys and values are single words: nothing in them may break a line apart.
bool isWord(const std::string& s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (c <= ' ' || c > '~') return false;
    return true;
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure too; otherwise the loop could spin without
        // progress.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Twelve hex digits from the kernel's generator (the clock and pid when it
// has none: O_EXCL still refuses a name that exists).
std::string randomWord()
{
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec t;
        ::clock_gettime(CLOCK_REALTIME, &t);
        const unsigned long long mix = static_cast<unsigned long long>(t.tv_nsec) * 2654435761ULL ^
                                       static_cast<unsigned long long>(::getpid()) << 20 ^
                                       static_cast<unsigned long long>(t.tv_sec);
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
    char word[sizeof bytes * 2 + 1];
    for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(word + 2 * i, 3, "%02x", bytes[i]);
    return word;
}

// The caller holds storeMutex; the mutex is not recursive, so taking it here would block put() for
// ever.
std::string save()
{
    std::string text = std::string(HEADER) + "\n";
    for (const auto& r : records) text += r.first + " " + r.second + "\n";
    // It names the numbers reached: the daemon's alone.
    return State::replaceFile(file, text, true, 0600);
}

}  // namespace

namespace State {

void open(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(storeMutex);
    records.clear();
    directory = dir;
    file = dir.empty() ? "" : dir + "/state";
    readOnly = false;
    versionRead = 0;
    if (file.empty()) return;
    if (::access(dir.c_str(), W_OK) != 0) {
        // What was kept is still read: alarms already sent are not sent again.
        writeLine(stderr, "State directory " + dir + " cannot be written (" + std::strerror(errno) +
                              "): alarms sent are not kept across restarts");
        readOnly = true;
    }
    std::string text;
    const ReadResult got = readFile(file, text);
    if (got.kind == ReadResult::Missing) return;
    if (got.kind == ReadResult::Unreadable) {
        writeLine(stderr, "State file " + file + " cannot be read (" + got.why +
                              "): alarms already sent may be sent again");
        return;
    }
    if (got.kind == ReadResult::Refused) {
        writeLine(stderr, "State file " + file + " " + got.why + ": ignored, alarms already sent may be sent again");
        return;
    }
    std::istringstream in(text);
    std::string line;
    std::map<std::string, std::string> read;
    int number = 0;
    bool good = std::getline(in, line) && (line == HEADER || line == HEADER_1);
    const int version = line == HEADER ? 2 : 1;
    ++number;
    while (good && std::getline(in, line)) {
        ++number;
        const std::string::size_type blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string record = blank == std::string::npos ? "" : line.substr(blank + 1);
        good = isWord(key) && !record.empty();
        std::istringstream fields(record);
        for (std::string f; good && fields >> f;) good = f.find('=') != std::string::npos && f[0] != '=';
        if (good) read[key] = record;
    }
    if (!good) {
        writeLine(stderr, "State file " + file + " is corrupt (line " + std::to_string(number) +
                              "): ignored, alarms already sent may be sent again");
        return;
    }
    records = read;
    versionRead = version;
}

std::map<std::string, std::string> all()
{
    std::lock_guard<std::mutex> lock(storeMutex);
    return records;
}

int version()
{
    std::lock_guard<std::mutex> lock(storeMutex);
    return versionRead;
}

std::string get(const std::string& key)
{
    std::lock_guard<std::mutex> lock(storeMutex);
    const auto it = records.find(key);
    return it == records.end() ? "" : it->second;
}

void put(const std::string& key, const std::string& record)
{
    std::lock_guard<std::mutex> lock(storeMutex);
    if (file.empty() || readOnly || !isWord(key)) return;
    const auto it = records.find(key);
    if (record.empty()) {
        if (it == records.end()) return;
        records.erase(it);
    } else {
        if (it != records.end() && it->second == record) return;
        records[key] = record;
    }
    const std::string problem = save();
    if (!problem.empty() && !writeFailed)
        writeLine(stderr, "State file " + file + " cannot be written (" + problem +
                              "): a restart may send alarms again");
    else if (problem.empty() && writeFailed)
        writeLine(stderr, "State file " + file + " written again");
    writeFailed = !problem.empty();
}

std::string field(const std::string& record, const std::string& name)
{
    std::istringstream fields(record);
    for (std::string f; fields >> f;)
        if (f.compare(0, name.size() + 1, name + "=") == 0) return f.substr(name.size() + 1);
    return "";
}

std::string watchKey(const std::string& url, const std::string& mask)
{
    // FNV-1a: the same key from every build, on every board.
    std::uint64_t h = 1469598103934665603ULL;
    // The line feed keeps the two parts apart: "ab" with "c" and "a" with "bc" hash different
    // text. Changing the separator or a constant changes the keys, and records already kept would
    // no longer be found.
    for (char c : url + '\n' + mask) {
        // Without the cast, a byte above 0x7f would be sign-extended where char is signed and give
        // another key there.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    char text[32];
    std::snprintf(text, sizeof text, "watch-%016llx", static_cast<unsigned long long>(h));
    return text;
}

std::string replaceFile(const std::string& target, const std::string& text, bool durable, unsigned mode)
{
    // A fixed temporary name could be planted beforehand (a link to a file of
    // root's): the name is new each time and O_EXCL|O_NOFOLLOW never opens
    // anything that is already there.
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = target + ".tmp-" + randomWord();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::strerror(errno);
    // The mode before the data: no moment where another account may read it,
    // and the umask does not narrow what was asked.
    bool written = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && writeAll(fd, text) && (!durable || ::fsync(fd) == 0);
    int why = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        why = errno;
    }
    if (written && ::rename(temporary.c_str(), target.c_str()) != 0) {
        written = false;
        why = errno;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return std::strerror(why);
    }
    if (durable) {
        const std::string::size_type slash = target.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
        const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    return "";
}

ReadResult readFile(const std::string& path, std::string& text)
{
    text.clear();
    // O_NONBLOCK: a FIFO put in the file's place opens at once and is then
    // refused, rather than holding the reader until someone writes to it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {ReadResult::Missing, ""};
        if (errno == ELOOP) return {ReadResult::Refused, "is a symbolic link"};
        return {ReadResult::Unreadable, std::strerror(errno)};
    }
    struct stat st;
    ReadResult result{ReadResult::Done, ""};
    if (::fstat(fd, &st) != 0)
        result = {ReadResult::Unreadable, std::strerror(errno)};
    else if (!S_ISREG(st.st_mode))
        result = {ReadResult::Refused, "is no regular file"};
    else if (st.st_size > static_cast<off_t>(MAX_FILE_BYTES))
        result = {ReadResult::Refused, "is larger than 1 MiB"};
    // Read to the cap and one byte past it: a file grown since fstat is caught too.
    char buffer[65536];
    while (result.kind == ReadResult::Done) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = {ReadResult::Unreadable, std::strerror(errno)};
            break;
        }
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > MAX_FILE_BYTES) {
            result = {ReadResult::Refused, "is larger than 1 MiB"};
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (result.kind != ReadResult::Done) text.clear();
    return result;
}

std::string path()
{
    std::lock_guard<std::mutex> lock(storeMutex);
    return readOnly ? "" : file;
}

}  // namespace State

#include "Status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "Text.h"

namespace {

std::mutex statusMutex;
std::string file;
std::vector<std::pair<std::string, std::string>> lines;
bool failed = false;

std::string rewrite()
{
    std::string text;
    for (const auto& l : lines) text += l.first + ": " + l.second + "\n";
    const std::string temporary = file + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int writeErrno = errno;
    ::close(fd);
    // Readers see the old file or the new one, never a half-written one.
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string why = std::strerror(written ? errno : writeErrno);
        ::unlink(temporary.c_str());
        return why;
    }
    return "";
}

}  // namespace

namespace Status {

void use(const std::string& path)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    file = path;
    lines.clear();
}

void set(const std::string& who, const std::string& line)
{
    std::lock_guard<std::mutex> lock(statusMutex);
    if (file.empty()) return;
    bool found = false;
    for (auto& l : lines) {
        if (l.first != who) continue;
        if (l.second == line) return;
        l.second = line;
        found = true;
        break;
    }
    if (!found) lines.emplace_back(who, line);
    const std::string problem = rewrite();
    if (!problem.empty() && !failed) writeLine(stderr, "Status file " + file + " cannot be written: " + problem);
    failed = !problem.empty();
}

std::string timeText(long unixSeconds)
{
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace Status

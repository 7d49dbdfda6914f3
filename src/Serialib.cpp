#include "Serialib.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace {

// Pause after a read that failed or found nothing although the line said it
// was ready (a hung-up line keeps saying so): retrying at once would spin.
constexpr int kRetryPause_ms = 10;

struct Speed {
    unsigned int bauds;
    speed_t constant;
};

constexpr Speed kSpeeds[] = {
    {110, B110},     {300, B300},     {600, B600},     {1200, B1200},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200},
};

// Milliseconds left of a time-out (0 = none, given as -1 to poll).
int remaining_ms(unsigned int timeOut_ms, TimeOut& timer)
{
    if (timeOut_ms == 0) return -1;
    uint32_t elapsed = timer.ElapsedTime_ms();
    if (elapsed >= timeOut_ms) return 0;
    uint32_t left = timeOut_ms - elapsed;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void pause_ms(int limit_ms)
{
    int ms = kRetryPause_ms;
    if (limit_ms >= 0 && limit_ms < ms) ms = limit_ms;
    struct timespec ts = {0, static_cast<long>(ms) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Sleeps until the port has input or wait_ms pass (-1: no limit) instead of
// asking the non-blocking port again and again. `readyBefore` tells that the
// last wait reported input yet the read that followed got nothing.
void wait_for_input(int fd, int wait_ms, bool& readyBefore)
{
    if (readyBefore) {
        readyBefore = false;
        pause_ms(wait_ms);
        return;
    }
    struct pollfd p = {fd, POLLIN, 0};
    readyBefore = poll(&p, 1, wait_ms) > 0;
}

}  // namespace

Serialib::Serialib() : fd(-1) {}

Serialib::~Serialib() { Close(); }

char Serialib::Lock(unsigned int timeOut_ms)
{
    if (fd == -1) return -2;
    if (timeOut_ms == 0) {
        while (flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) return -2;
        return 1;
    }
    TimeOut timer;
    timer.InitTimer();
    // flock has no time-out of its own: try, and pause between tries.
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 1;
        if (errno != EWOULDBLOCK && errno != EINTR) return -2;
        if (timer.ElapsedTime_ms() >= timeOut_ms) return 0;
        struct timespec ts = {0, 50 * 1000000L};
        nanosleep(&ts, nullptr);
    }
}

char Serialib::Open(const char* device, unsigned int bauds)
{
    fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) return -2;
    return SetLine(bauds);
}

char Serialib::OpenLocked(const char* device, unsigned int bauds, unsigned int lockTimeOut_ms)
{
    fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) return -2;
    if (Lock(lockTimeOut_ms) == 0) {
        Close();
        return 0;
    }
    return SetLine(bauds);
}

char Serialib::SetLine(unsigned int bauds)
{
    // A cleared record: nothing of the port's earlier settings may survive.
    struct termios options;
    std::memset(&options, 0, sizeof options);

    const Speed* speed = nullptr;
    for (const Speed& s : kSpeeds)
        if (s.bauds == bauds) speed = &s;
    if (speed == nullptr) return -4;

    cfsetispeed(&options, speed->constant);
    cfsetospeed(&options, speed->constant);
    options.c_cflag |= (CS8 | CREAD | CLOCAL);
    options.c_iflag |= (IGNBRK | IGNPAR);
    options.c_cc[VTIME] = 0;
    options.c_cc[VMIN] = 0;
    tcsetattr(fd, TCSANOW, &options);
    return 1;
}

void Serialib::Close()
{
    if (fd != -1) {
        close(fd);
        fd = -1;
    }
}

char Serialib::WriteChar(char byte) { return Write(&byte, 1); }

char Serialib::WriteString(const char* string) { return Write(string, std::strlen(string)); }

char Serialib::Write(const void* buffer, unsigned int nbBytes)
{
    if (nbBytes == 0) return 1;
    ssize_t written = write(fd, buffer, nbBytes);
    return written == static_cast<ssize_t>(nbBytes) ? 1 : -1;
}

char Serialib::ReadChar(char* pByte, unsigned int timeOut_ms)
{
    TimeOut timer;
    timer.InitTimer();
    bool readyBefore = false;
    while (timeOut_ms == 0 || timer.ElapsedTime_ms() < timeOut_ms) {
        ssize_t got = read(fd, pByte, 1);
        if (got == -1) return -2;
        if (got == 1) return 1;
        wait_for_input(fd, remaining_ms(timeOut_ms, timer), readyBefore);
    }
    return 0;
}

int Serialib::ReadStringNoTimeOut(char* string, char finalChar, unsigned int maxNbBytes)
{
    unsigned int count = 0;
    while (count < maxNbBytes) {
        char result = ReadChar(&string[count], 0);
        if (result == 1) {
            if (string[count] == finalChar) {
                string[count + 1] = 0;
                return count + 1;
            }
            count++;
        } else {
            // A port that keeps failing is asked again, but not in a tight loop.
            pause_ms(-1);
        }
    }
    return -3;
}

int Serialib::ReadString(char* string, char finalChar, unsigned int maxNbBytes, unsigned int timeOut_ms)
{
    if (timeOut_ms == 0) return ReadStringNoTimeOut(string, finalChar, maxNbBytes);

    TimeOut timer;
    timer.InitTimer();
    unsigned int count = 0;
    while (count < maxNbBytes) {
        int32_t left = static_cast<int32_t>(timeOut_ms) - static_cast<int32_t>(timer.ElapsedTime_ms());
        if (left > 0) {
            char result = ReadChar(&string[count], static_cast<unsigned int>(left));
            if (result == 1) {
                if (string[count] == finalChar) {
                    count++;
                    string[count] = 0;
                    return count;
                }
                count++;
            } else if (result == static_cast<char>(-2)) {
                // Read errors are retried until the deadline; not in a tight loop.
                pause_ms(remaining_ms(timeOut_ms, timer));
            }
        }
        // The elapsed time is rounded down, so reaching the time-out is never early.
        if (timer.ElapsedTime_ms() >= timeOut_ms) {
            string[count] = 0;
            return count;
        }
    }
    return -3;
}

int Serialib::Read(void* buffer, unsigned int maxNbBytes, unsigned int timeOut_ms)
{
    TimeOut timer;
    timer.InitTimer();
    unsigned int count = 0;
    bool readyBefore = false;
    while (timeOut_ms == 0 || timer.ElapsedTime_ms() < timeOut_ms) {
        ssize_t got = read(fd, static_cast<char*>(buffer) + count, maxNbBytes - count);
        if (got == -1) return -2;
        if (got > 0) {
            count += static_cast<unsigned int>(got);
            if (count >= maxNbBytes) return 1;
        }
        if (count == maxNbBytes) {
            // Nothing is wanted, so input cannot end the wait: only the time can.
            int left = remaining_ms(timeOut_ms, timer);
            pause_ms(left < 0 ? INT_MAX : left);
            continue;
        }
        wait_for_input(fd, remaining_ms(timeOut_ms, timer), readyBefore);
    }
    return 0;
}

void Serialib::FlushReceiver() { tcflush(fd, TCIFLUSH); }

int Serialib::Peek()
{
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) == -1) return 0;
    return waiting;
}

uint32_t elapsed_ms(const struct timeval& start, const struct timeval& now)
{
    int64_t sec = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(start.tv_sec);
    int64_t usec = static_cast<int64_t>(now.tv_usec) - static_cast<int64_t>(start.tv_usec);
    if (usec < 0) {
        sec -= 1;
        usec += 1000000;
    }
    // Wraps like the 32-bit arithmetic the callers' unsigned comparisons expect.
    return static_cast<uint32_t>(sec * 1000 + usec / 1000);
}

namespace {

struct timeval monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    struct timeval tv;
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return tv;
}

}  // namespace

TimeOut::TimeOut() {}

void TimeOut::InitTimer() { startTime = monotonic_now(); }

uint32_t TimeOut::ElapsedTime_ms() { return elapsed_ms(startTime, monotonic_now()); }

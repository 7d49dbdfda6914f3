// Byte access to a serial line in raw mode, with millisecond time-outs.
#ifndef LOGGERWATCH_SERIALIB_H
#define LOGGERWATCH_SERIALIB_H

#include <sys/time.h>

#include <cstdint>

// Status codes: 1 success, 0 time-out, -1 incomplete write, -2 open or read
// failure, -3 byte limit reached, -4 unsupported speed.
class Serialib {
public:
    Serialib();
    ~Serialib();
    Serialib(const Serialib&) = delete;
    Serialib& operator=(const Serialib&) = delete;

    // 1 with the port raw 8N1 at that speed; -2 when the device cannot be
    // opened; -4 for an unsupported speed (the port then stays open). The
    // descriptor is close-on-exec: no command the daemon runs inherits it.
    char Open(const char* device, unsigned int bauds);
    // As Open, but the advisory lock (see Lock) is taken before the line is
    // set, so that opening a port another process holds never changes its
    // settings under it: 1 locked and set; 0 when another holder kept it for
    // lockTimeOut_ms (0 = wait without limit), the port then closed again
    // untouched; -2, -4 as Open. A lock refused for any other reason than a
    // holder leaves the port set up and usable, unlocked.
    char OpenLocked(const char* device, unsigned int bauds, unsigned int lockTimeOut_ms);
    // Takes the advisory lock (flock, exclusive) on the open port, which other
    // processes using the modem take too: 1 locked, 0 when another holder
    // kept it for timeOut_ms (0 = wait without limit), -2 on any other failure.
    // The lock goes with Close.
    char Lock(unsigned int timeOut_ms = 0);
    // Closes the port once; later calls do nothing.
    void Close();

    // 1 when the whole length went out in one write, else -1.
    char WriteChar(char byte);
    char WriteString(const char* string);
    char Write(const void* buffer, unsigned int nbBytes);

    // 1 with the byte stored, 0 after the time-out (0 = none), -2 on a read error.
    char ReadChar(char* pByte, unsigned int timeOut_ms = 0);
    // Count stored (final character included, NUL behind it) or -3 at the limit.
    int ReadStringNoTimeOut(char* string, char finalChar, unsigned int maxNbBytes);
    // As above, or the count received when the time-out passes; a time-out of 0
    // waits without limit. The buffer must hold maxNbBytes + 1.
    int ReadString(char* string, char finalChar, unsigned int maxNbBytes, unsigned int timeOut_ms = 0);
    // 1 when all bytes came, 0 after the time-out, -2 on a read error.
    int Read(void* buffer, unsigned int maxNbBytes, unsigned int timeOut_ms = 0);

    void FlushReceiver();
    // Received bytes waiting to be read; 0 when the system cannot tell.
    int Peek();

private:
    char SetLine(unsigned int bauds);

    int fd;
};

// Milliseconds from start to now with the microsecond borrow, in 32 bits;
// a start later than now gives a very large unsigned value.
uint32_t elapsed_ms(const struct timeval& start, const struct timeval& now);

// Millisecond stopwatch on the monotonic clock: a step of the time of day
// (a board without a real-time clock setting its time at boot) neither cuts a
// wait short nor stretches it.
class TimeOut {
public:
    TimeOut();
    void InitTimer();
    // Milliseconds since InitTimer, as a 32-bit number callers compare unsigned.
    uint32_t ElapsedTime_ms();

private:
    struct timeval startTime;  // monotonic clock, in seconds and microseconds
};

#endif

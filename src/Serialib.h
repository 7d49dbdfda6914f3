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

    char Open(const char* device, unsigned int bauds);
    void Close();

    char WriteChar(char byte);
    char WriteString(const char* string);
    char Write(const void* buffer, unsigned int nbBytes);

    char ReadChar(char* pByte, unsigned int timeOut_ms = 0);
    int ReadStringNoTimeOut(char* string, char finalChar, unsigned int maxNbBytes);
    int ReadString(char* string, char finalChar, unsigned int maxNbBytes, unsigned int timeOut_ms = 0);
    int Read(void* buffer, unsigned int maxNbBytes, unsigned int timeOut_ms = 0);

    void FlushReceiver();
    int Peek();

private:
    int fd;
};

// Millisecond stopwatch on the time of day.
class TimeOut {
public:
    TimeOut();
    void InitTimer();
    // Milliseconds since InitTimer, as a 32-bit number callers compare unsigned.
    uint32_t ElapsedTime_ms();

private:
    struct timeval startTime;
};

#endif

// A few SSH handshakes at a time to one host: servers drop unauthenticated
// connections beyond a small number per client (dropbear those past the
// fifth, OpenSSH's MaxStartups from the tenth), which would turn many
// sections on one logger into false connection alarms.
#ifndef LOGGERWATCH_HOSTGATE_H
#define LOGGERWATCH_HOSTGATE_H

#include <string>

// Handshakes (TCP connect to the end of authentication) to one host at once.
constexpr int HANDSHAKES_PER_HOST = 3;

// Holds one of the host's handshake slots for its lifetime; the constructor
// waits for a free one. The host is the url setting without a "user@".
class HostGate {
public:
    explicit HostGate(const std::string& url);
    ~HostGate();
    HostGate(const HostGate&) = delete;
    HostGate& operator=(const HostGate&) = delete;

private:
    std::string host;
};

// Seconds in [base, base + spread], drawn anew at each call (each thread its
// own generator): retries of many watchers do not meet at one instant.
unsigned jittered(unsigned base, unsigned spread);

#endif

// A few SSH handshakes at a time to one host: servers drop unauthenticated
// connections beyond a small number per client (dropbear those past the
// fifth, OpenSSH's MaxStartups from its start value, 10 by default), which
// would turn many sections on one logger into false connection alarms. A
// host that drops handshakes all the same (a lower MaxStartups; sshd counts
// a connection as a startup a little past the client's login) gets fewer.
#ifndef LOGGERWATCH_HOSTGATE_H
#define LOGGERWATCH_HOSTGATE_H

#include <string>

// Handshakes (TCP connect to the end of authentication) to one host at once,
// while it drops none.
constexpr int HANDSHAKES_PER_HOST = 3;
// Handshakes in a row without a drop before a host gets one more at once.
constexpr int CLEAN_HANDSHAKES_TO_CLIMB = 8;

// The handshake limit of one host: down by half (to 1 at least) at each
// drop, up by one after CLEAN_HANDSHAKES_TO_CLIMB clean handshakes in a row,
// never above HANDSHAKES_PER_HOST. Not locked: the gate's mutex guards it.
class GateLimit {
public:
    int limit() const { return current; }
    void dropped();
    void clean();

private:
    int current = HANDSHAKES_PER_HOST;
    int cleanInRow = 0;
};

// Holds one of the host's handshake slots for its lifetime; the constructor
// waits for a free one under the host's current limit. The host is the url
// setting without a "user@".
class HostGate {
public:
    explicit HostGate(const std::string& url);
    ~HostGate();
    HostGate(const HostGate&) = delete;
    HostGate& operator=(const HostGate&) = delete;

    // How this handshake went, for the host's limit: dropped by the server
    // before the login ended, or through to the login. At most once; a
    // slot given back without either (a refused key, say) says nothing.
    void dropped();
    void clean();

    // The host's limit now (for tests and the measurements).
    static int limitOf(const std::string& url);

private:
    void tell(bool drop);
    std::string host;
    bool told = false;
};

// A number in [base, base + spread], drawn anew at each call (each thread
// its own generator): retries of many watchers do not meet at one instant.
unsigned jittered(unsigned base, unsigned spread);

#endif

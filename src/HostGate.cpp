/*
 * Bounds how many handshakes run at once per host, over all threads. Constructing a gate blocks
 * until the host has a free slot and destroying it frees the slot; in between, the reported
 * outcome moves that host's limit down or up.
 */
#include "HostGate.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace {

struct HostSlots {
    int inProgress = 0;  // handshakes under way
    GateLimit limit;
};

std::mutex gateMutex;
std::condition_variable gateFreed;
std::map<std::string, HostSlots> hosts;  // kept while the daemon runs: a host's limit outlives its handshakes

// The host part of a url setting: what follows the last '@', if any.
std::string gateHost(const std::string& url)
{
    // The last '@' counts, so "user:p@ss@host" gives "host" and different logins share one limit.
    const std::string::size_type at = url.rfind('@');
    return at == std::string::npos ? url : url.substr(at + 1);
}

}  // namespace

void GateLimit::dropped()
{
    // Halves but never goes below 1, so 5 drops to 2, then 1, and a handshake can still pass.
    current = current / 2 < 1 ? 1 : current / 2;
    cleanInRow = 0;
}

void GateLimit::clean()
{
    if (current >= HANDSHAKES_PER_HOST) return;
    if (++cleanInRow < CLEAN_HANDSHAKES_TO_CLIMB) return;
    ++current;
    cleanInRow = 0;
}

HostGate::HostGate(const std::string& url) : host(gateHost(url))
{
    std::unique_lock<std::mutex> lock(gateMutex);
    // The reference stays valid during the wait, as std::map insertions move no entries.
    HostSlots& slots = hosts[host];
    gateFreed.wait(lock, [&slots] { return slots.inProgress < slots.limit.limit(); });
    ++slots.inProgress;
}

HostGate::~HostGate()
{
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        --hosts[host].inProgress;
    }
    // Waiters for all hosts share one condition variable; waking just one might pick a thread of
    // another host.
    gateFreed.notify_all();
}

void HostGate::dropped() { tell(true); }

void HostGate::clean() { tell(false); }

void HostGate::tell(bool drop)
{
    // Only the first outcome of a gate counts.
    if (told) return;
    told = true;
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        GateLimit& limit = hosts[host].limit;
        if (drop)
            limit.dropped();
        else
            limit.clean();
    }
    // A higher limit lets a waiting handshake go now.
    if (!drop) gateFreed.notify_all();
}

int HostGate::limitOf(const std::string& url)
{
    std::lock_guard<std::mutex> lock(gateMutex);
    // Uses find, so asking adds no entry.
    const auto it = hosts.find(gateHost(url));
    return it == hosts.end() ? HANDSHAKES_PER_HOST : it->second.limit.limit();
}

unsigned jittered(unsigned base, unsigned spread)
{
    // Each thread draws from its own generator, so no lock is needed.
    thread_local std::minstd_rand draw(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        std::hash<std::thread::id>()(std::this_thread::get_id())));
    // Both ends are included: base 10 with spread 5 gives 10 to 15.
    return base + static_cast<unsigned>(draw() % (spread + 1));
}

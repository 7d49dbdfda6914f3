/*
 * Counts handshakes per host in one map shared by all threads: the constructor waits until its
 * host is below the limit and adds one, the destructor takes it back and wakes the waiters.
 */
#include "HostGate.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace {

std::mutex gateMutex;
std::condition_variable gateFreed;
std::map<std::string, int> inProgress;  // host -> handshakes under way

// The host part of a url setting: what follows the last '@', if any.
std::string gateHost(const std::string& url)
{
    const std::string::size_type at = url.rfind('@');
    return at == std::string::npos ? url : url.substr(at + 1);
}

}  // namespace

HostGate::HostGate(const std::string& url) : host(gateHost(url))
{
    std::unique_lock<std::mutex> lock(gateMutex);
    gateFreed.wait(lock, [this] { return inProgress[host] < HANDSHAKES_PER_HOST; });
    ++inProgress[host];
}

HostGate::~HostGate()
{
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        // Idle hosts leave the map; a later lookup starts again at 0.
        if (--inProgress[host] == 0) inProgress.erase(host);
    }
    // Waiters for different hosts share this condition, so waking just one could pick a thread
    // whose host is still full.
    gateFreed.notify_all();
}

unsigned jittered(unsigned base, unsigned spread)
{
    thread_local std::minstd_rand draw(static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        std::hash<std::thread::id>()(std::this_thread::get_id())));
    return base + static_cast<unsigned>(draw() % (spread + 1));
}

#include "Liveness.h"

#include <curl/curl.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Curl.h"
#include "Episode.h"
#include "Metrics.h"
#include "Outbox.h"
#include "Site.h"
#include "Status.h"
#include "Text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Monotonic, so setting the system time neither causes nor hides a stall.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

struct Slot {
    std::string name;
    std::thread::id thread;
    std::atomic<long long> deadlineMs{0};
    bool used = true;  // guarded by slotsMutex; a free slot waits for the next thread
};

// Guards the list and the names. No slot is ever removed, so a thread's last deadline counts even
// after the thread has ended.
std::mutex slotsMutex;
std::deque<Slot>& slots()
{
    static std::deque<Slot> all;  // a deque keeps each slot where it is
    return all;
}
thread_local Slot* mine = nullptr;

// A redirect's target as the journal may show it: cleaned, and a login in
// front of its host masked (the path stays: it says where the ping went).
std::string shownLocation(const std::string& location)
{
    const std::string::size_type scheme = location.find("://");
    const std::string::size_type hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    std::string::size_type hostEnd = location.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) hostEnd = location.size();
    const std::string::size_type at = location.substr(hostStart, hostEnd - hostStart).rfind('@');
    if (at == std::string::npos) return cleanText(location, 80);
    return cleanText(location.substr(0, hostStart) + PASSWORD_MASK + location.substr(hostStart + at), 80);
}

// Where a redirect points: libcurl's reading of its Location (made absolute),
// else the header as sent; empty without one.
std::string redirectTarget(CURL* h)
{
    char* target = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) return target;
    curl_header* header = nullptr;
    if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK && header != nullptr &&
        header->value != nullptr)
        return header->value;
    return "";
}

// One request of the heartbeat URL; empty when it was answered with success
// (a 2xx). A redirect is not followed: the service behind the URL would not
// see the ping, so it counts as a failure, said with where it points.
std::string ping(const std::string& url)
{
    const Curl::Easy curl = Curl::newTransfer(10);
    if (!curl) return "no transfer handle";
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_data);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code < 300) return "";
    const std::string status = "HTTP " + std::to_string(code);
    if (code >= 300 && code < 400) {
        const std::string target = redirectTarget(h);
        return "redirect not followed (" + status +
               (target.empty() ? std::string(" without a Location") : " to " + shownLocation(target)) + ")";
    }
    return std::string(curl_easy_strerror(CURLE_HTTP_RETURNED_ERROR)) + " (" + status + ")";
}

}  // namespace

namespace Liveness {

void enroll(const std::string& name, int seconds)
{
    std::lock_guard<std::mutex> lock(slotsMutex);
    mine = nullptr;
    for (Slot& s : slots())
        if (!s.used) {
            mine = &s;
            break;
        }
    if (mine == nullptr) {
        slots().emplace_back();
        mine = &slots().back();
    }
    mine->used = true;
    mine->name = name;
    mine->thread = std::this_thread::get_id();
    mine->deadlineMs.store(nowMs() + 1000LL * seconds);
}

void leave()
{
    if (!mine) return;
    std::lock_guard<std::mutex> lock(slotsMutex);
    mine->deadlineMs.store(LLONG_MAX);
    mine->used = false;
    mine = nullptr;
}

void step(int seconds)
{
    if (mine) mine->deadlineMs.store(nowMs() + 1000LL * seconds);
}

void waiting()
{
    // No clock value exceeds this, so the thread cannot count as stalled until its next step.
    if (mine) mine->deadlineMs.store(LLONG_MAX);
}

std::string stalled()
{
    const long long now = nowMs();
    std::lock_guard<std::mutex> lock(slotsMutex);
    for (const Slot& s : slots()) {
        if (!s.used) continue;
        const long long deadline = s.deadlineMs.load();
        if (deadline < now) return s.name + " (" + std::to_string((now - deadline + 999) / 1000) + " s over its bound)";
    }
    return "";
}

void notifyService(const char* state)
{
    // The environment stays: a reload's READY=1 and every ping go to the same socket.
    sd_notify(0, state);
}

long long watchdogMicroseconds()
{
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr) return 0;
    // The watchdog is for the service's main process; a child it started is not it.
    if (const char* pid = std::getenv("WATCHDOG_PID"))
        if (std::strtoll(pid, nullptr, 10) != static_cast<long long>(getpid())) return 0;
    const long long value = std::strtoll(usec, nullptr, 10);
    // Text that is no number parses as 0, which means no watchdog.
    return value > 0 ? value : 0;
}

namespace {

// The wall-clock end of the step a watched thread is in (0: not watched, or waiting on another).
long bound(std::thread::id thread)
{
    const long long now = nowMs();
    const long wall = static_cast<long>(std::time(nullptr));
    std::lock_guard<std::mutex> lock(slotsMutex);
    for (const Slot& s : slots()) {
        if (s.thread != thread) continue;
        const long long deadline = s.deadlineMs.load();
        if (deadline == LLONG_MAX) return 0;
        // Rounded up, as stalled() rounds its overrun.
        const long long left = deadline - now;
        return wall + static_cast<long>(left >= 0 ? (left + 999) / 1000 : -((-left) / 1000));
    }
    return 0;
}

}  // namespace

void supervise()
{
    notifyService("READY=1");
    const long long watchdog = watchdogMicroseconds();
    // Pinged at half the manager's interval (at most the status file's tick
    // apart, so that file is rewritten every tick); without a watchdog a
    // stall is still said.
    const long long half = watchdog / 2, most = 1000000LL * Status::TICK_S;
    const auto tick = std::chrono::microseconds(watchdog > 0 && half < most ? (half > 100000 ? half : 100000) : most);
    std::string said;
    for (;;) {
        Status::flush(bound);
        Metrics::flush();
        const std::string stall = stalled();
        if (stall.empty()) {
            if (watchdog > 0) notifyService("WATCHDOG=1");
            if (!said.empty())
                writeEvent(stderr, "Every thread makes progress again", Priority::Warning, Journal::Event::Progress);
            said.clear();
        } else if (said.empty()) {
            said = stall;
            writeEvent(stderr,
                       "Thread stalled: " + cleanText(stall) +
                           (watchdog > 0 ? "; the watchdog is no longer told all is well" : ""),
                       Priority::Warning, Journal::Event::Stalled);
        }
        std::this_thread::sleep_for(tick);
    }
}

namespace {

// The heartbeat's episode: journal only, kept with its start.
const EpisodeId HEARTBEAT{Kind::Heartbeat, SITE_SECTION, ""};

}  // namespace

void enlistHeartbeat() { Outbox::enlist(HEARTBEAT, Outbox::Audience{}); }

void heartbeat(std::string url, int interval)
{
    bool said = false;  // this run's journal has the failure
    for (;;) {
        const std::string stall = stalled();
        if (stall.empty()) {
            const std::string problem = ping(url);
            Episode e;
            const bool failing = Outbox::find(HEARTBEAT, e);
            if (!problem.empty() && !said) {
                writeEvent(stderr, "Heartbeat to " + shownHeartbeatUrl(url) + " failed: " + cleanText(problem),
                           Priority::Warning, Journal::Event::HeartbeatFailed);
                said = true;
            } else if (problem.empty() && (said || failing)) {
                writeEvent(stderr, "Heartbeat to " + shownHeartbeatUrl(url) + " answered again", Priority::Warning,
                           Journal::Event::HeartbeatBack);
                said = false;
            }
            const long now = static_cast<long>(std::time(nullptr));
            if (!problem.empty())
                Outbox::raise(HEARTBEAT, failing ? e.since : now, Outbox::siteMessage("Heartbeat", problem));
            else if (failing)
                Outbox::forget(HEARTBEAT);
        }
        std::this_thread::sleep_for(std::chrono::seconds(interval));
    }
}

}  // namespace Liveness

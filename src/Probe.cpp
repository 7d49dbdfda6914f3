#include "Probe.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "Curl.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const PROBE_URL = "http://example.com/";

// Guards everything below; held for the length of a request, so that
// concurrent callers share it rather than each opening a connection.
std::mutex probeMutex;
// Never destroyed, so not freed at exit: a watcher may be using it while the
// process ends.
Curl::Easy& handle = *new Curl::Easy;
bool answered = false;
bool lastAnswer = false;
Clock::time_point answeredAt;

CURL* kept()
{
    if (handle) return handle.get();
    handle = Curl::newTransfer(Probe::TIMEOUT_S);
    if (!handle) return nullptr;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, PROBE_URL);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_data);
    return h;
}

bool askLocked()
{
    CURL* h = kept();
    const bool ok = h && curl_easy_perform(h) == CURLE_OK;
    // A failure may be a stale name or a half-dead connection: the next
    // request looks the name up and connects again.
    if (!ok) handle.reset();
    answered = true;
    lastAnswer = ok;
    answeredAt = Clock::now();
    return ok;
}

}  // namespace

namespace Probe {

bool ask()
{
    std::lock_guard<std::mutex> lock(probeMutex);
    return askLocked();
}

}  // namespace Probe

bool internetReachable()
{
    std::lock_guard<std::mutex> lock(probeMutex);
    // Taken from the end of the request that gave it: a caller that waited
    // for that request gets its answer.
    if (answered && Clock::now() - answeredAt < std::chrono::seconds(Probe::SHARE_S)) return lastAnswer;
    return askLocked();
}

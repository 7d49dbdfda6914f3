#ifndef PROBE_H
#define PROBE_H

// Whether the internet is reachable now, asked of one public web site.
//
// The daemon keeps one transfer handle for it, so that while the site answers
// its connection and its looked-up name serve the next request; after a
// failed request the next one starts afresh. An answer is shared by every
// caller for SHARE_S seconds, and callers that ask while a request is under
// way wait for its answer instead of sending their own.
namespace Probe {

// The site must answer within this time: a cellular uplink that accepts the
// connection and then stalls would otherwise hold the caller for ever.
constexpr long TIMEOUT_S = 10;
constexpr int SHARE_S = 3;

// One request now, on the kept handle; true when it completed within
// TIMEOUT_S, whatever the status code. Callers are served one at a time.
bool ask();

}  // namespace Probe

// True when an HTTP request to the probe site completed within its time
// limit, whatever the status code: the way alarms are sent is decided by it.
// The answer may be up to Probe::SHARE_S seconds old.
bool internetReachable();

#endif

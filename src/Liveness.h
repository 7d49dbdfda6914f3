// Progress of the daemon's threads, told to the service manager (its
// watchdog) and to a heartbeat URL while every thread keeps its bounds.
#ifndef LOGGERWATCH_LIVENESS_H
#define LOGGERWATCH_LIVENESS_H

#include <string>

#include "Limits.h"
#include "Site.h"

// Bounds of the steps the threads take, slack included (seconds).
constexpr int STEP_SLACK_S = 30;     // added to a pause
constexpr int MAIL_STEP_S = MAIL_SERVER_S + STEP_SLACK_S;  // one e-mail, or one account's way check
constexpr int PROBE_STEP_S = 30;     // the reachability probe
constexpr int MODEM_CHECK_STEP_S = 60;  // the alarm-way check's four short commands
constexpr int CHECK_STEP_S = CHECK_DEADLINE_S + STEP_SLACK_S;  // one check of a logger
// CONNECT_STEP_S (a whole connection) is in Limits.h.

namespace Liveness {

// Watches the calling thread from now on under name (said when it stalls);
// it is taken to be in a step of `seconds`.
void enroll(const std::string& name, int seconds);

// The calling thread is no longer watched (a watcher that was stopped ends
// with it); its place is taken by the next thread enrolled.
void leave();

// The calling thread begins a step that ends within seconds. Nothing for a
// thread that is not enrolled.
void step(int seconds);

// The calling thread waits for another watched thread (the modem's holder):
// that one's bound covers it.
void waiting();

// Empty when every enrolled thread is within its step; otherwise the name
// of one that is not, with how long it has been over its bound.
std::string stalled();

// Tells the service manager state ("READY=1", "WATCHDOG=1", lines joined
// by line feeds) through the
// socket it names in NOTIFY_SOCKET; nothing outside one.
void notifyService(const char* state);

// Microseconds between two watchdog pings the service manager expects (0: no watchdog).
long long watchdogMicroseconds();

// Runs for ever (in the main thread): says READY=1, then pings the watchdog while no thread
// stalls and says which thread stalled when one does; rewrites the status
// file every tick with the bound of the thread behind each line.
void supervise();

// Names the heartbeat's episode (journal only) to the outbox, before the senders start.
void enlistHeartbeat();

// Runs for ever: requests url every interval seconds while no thread stalls.
void heartbeat(std::string url, int interval);

}  // namespace Liveness

#endif

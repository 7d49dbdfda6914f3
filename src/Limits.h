// Time limits that more than one part uses: the daemon's deliveries, its
// way checks and loggerwatch-check meet the same servers with the same
// patience, so each limit is defined here once.
#ifndef LOGGERWATCH_LIMITS_H
#define LOGGERWATCH_LIMITS_H

// A mail server's whole dialogue (connection, greeting, TLS, login and, for a
// delivery, the message). The way check and loggerwatch-check wait as long as
// a delivery does: a server slow to greet but within this limit carries alarms
// and must not be reported broken.
constexpr long MAIL_SERVER_S = 60;

// A webhook's whole request (connection, TLS, the POST and its answer), for
// a delivery and the way check alike: a chat service slower than this is
// treated as failed, and the SMS goes.
constexpr long WEBHOOK_S = 10;

// One SSH exchange (TCP connect, handshake, host key, login step): libssh's
// time-out for each.
constexpr long CONNECT_TIMEOUT_S = 10;

// One check of a logger on its session: channel open, exec and every read.
constexpr int CHECK_DEADLINE_S = 30;

// The supervisor's bound for a whole connection: the exchanges above with
// room for the retries between them.
constexpr int CONNECT_STEP_S = 120;

#endif

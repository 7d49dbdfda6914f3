// The per-host handshake limit: its arithmetic as a table, the gate holding
// it across threads, and which of libssh's words count as a server's drop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HostGate.h"
#include "SshHandler.h"

TEST(GateLimit, HalvesAtADropAndClimbsBackOneAfterCleanRuns)
{
    // d: a drop, c: a clean handshake; the limit after each event.
    struct Case {
        const char* events;
        std::vector<int> limits;
    };
    const std::vector<Case> cases = {
        {"c", {3}},                  // at the ceiling: stays
        {"d", {1}},                  // 3 / 2
        {"dd", {1, 1}},              // never below 1
        {"ddd", {1, 1, 1}},
    };
    for (const Case& c : cases) {
        GateLimit g;
        std::vector<int> seen;
        for (const char* e = c.events; *e; ++e) {
            if (*e == 'd') g.dropped(); else g.clean();
            seen.push_back(g.limit());
        }
        EXPECT_EQ(c.limits, seen) << c.events;
    }
    // Longer runs: one up after each CLEAN_HANDSHAKES_TO_CLIMB clean ones, a
    // drop in between starts the count anew, the ceiling holds.
    struct Run {
        std::string events;
        int limit;
    };
    const std::string eight(CLEAN_HANDSHAKES_TO_CLIMB, 'c');
    const std::vector<Run> runs = {
        {"d" + eight, 2},
        {"d" + eight + eight, 3},
        {"d" + eight + eight + eight, HANDSHAKES_PER_HOST},
        {"d" + eight.substr(1), 1},
        {"d" + eight.substr(1) + "d" + eight.substr(1), 1},
        {"d" + eight + "d", 1},  // 2 / 2
        {"d" + eight + eight + "d", 1},  // 3 / 2
        {eight + eight + "d", 1},
    };
    for (const Run& r : runs) {
        GateLimit g;
        for (char e : r.events) {
            if (e == 'd') g.dropped(); else g.clean();
        }
        EXPECT_EQ(r.limit, g.limit()) << r.events;
    }
}

TEST(HostGate, HoldsTheHostsLimitAcrossThreadsAndKeepsHostsApart)
{
    // Concurrent holders of each host's slots, at most; a drop lowers one host only.
    const std::string dropping = "gate-test-drops.test", steady = "user@gate-test-steady.test";
    {
        HostGate g(dropping);
        g.dropped();
    }
    ASSERT_EQ(1, HostGate::limitOf(dropping));
    ASSERT_EQ(HANDSHAKES_PER_HOST, HostGate::limitOf("gate-test-steady.test"));

    std::atomic<int> inside[2] = {{0}, {0}};
    std::atomic<int> most[2] = {{0}, {0}};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            const int h = i % 2;
            HostGate g(h == 0 ? dropping : steady);
            const int now = ++inside[h];
            int seen = most[h].load();
            while (now > seen && !most[h].compare_exchange_weak(seen, now)) {
            }
            // Held a while, as a handshake is, so that holders overlap when they may.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --inside[h];
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1, most[0].load());
    EXPECT_EQ(HANDSHAKES_PER_HOST, most[1].load());
    // No drop, no clean told: the limit stays where it was.
    EXPECT_EQ(1, HostGate::limitOf(dropping));
}

TEST(DroppedByServer, OnlyAConnectionTheServerCutIsComeBackSoon)
{
    const struct {
        const char* error;
        bool dropped;
    } cases[] = {
        {"Socket error: Connection reset by peer", true},  // sshd past MaxStartups
        {"Socket error: disconnected", true},              // a close without a word
        {"Socket error: Broken pipe", true},
        {"Writing packet: error on socket (or connection closed): Broken pipe", true},
        {"Connection refused", false},  // nobody listens
        {"Timeout connecting to 10.0.0.9", false},
        {"No route to host", false},
        {"Received SSH_MSG_DISCONNECT: 2:Too many authentication failures", false},
        {"kex error : no match for method mac algo client->server", false},
        {"Socket error: Connection timed out", false},
        {"host key is not in the known hosts file", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.dropped, droppedByServer(c.error)) << c.error;
}

TEST(DropPause, ShortAtFirstThenDoublingUpToItsCap)
{
    // Bounds of the pause after n drops in a row; many draws each.
    const struct {
        int drops;
        unsigned low, high;
    } cases[] = {{1, 100, 600}, {2, 200, 1200}, {3, 400, 2400}, {4, 800, 4800}, {5, 1600, 5000}, {40, 1600, 5000}};
    for (const auto& c : cases)
        for (int i = 0; i < 200; ++i) {
            const unsigned p = dropPauseMs(c.drops);
            ASSERT_GE(p, c.low) << c.drops;
            ASSERT_LE(p, c.high) << c.drops;
        }
}

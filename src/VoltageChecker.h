// Polls the power-management chip and reports a lost external supply by SMS.
#ifndef LOGGERWATCH_VOLTAGECHECKER_H
#define LOGGERWATCH_VOLTAGECHECKER_H

#include <cstddef>
#include <string>
#include <vector>

#include "Episode.h"
#include "Site.h"

class VoltageChecker {
public:
    VoltageChecker(int interval, const std::vector<std::string>& phoneNumbers);
    // With each list entry's section (its e-mail is the way an SMS that
    // failed takes) and the site's people (blind watch, late report).
    VoltageChecker(int interval, const std::vector<SectionContact>& entries, const std::vector<Person>& people);

    // Names the people of its episodes to the outbox and takes over a record
    // of the state file's older form (before the senders start).
    void enlist();
    // The records it keeps besides its episodes.
    static const std::vector<std::string>& keptKeys();

    // Thread entry: runs the power-supply watch for ever.
    static void runWrapper(VoltageChecker* checker);

    // The polling loop; never returns.
    void run();

private:
    // One person per list entry: the number (empty when it is none) and the
    // section's address an outage falls back to.
    std::vector<Person> numbers() const;

    std::vector<std::string> phoneNumbers;
    int interval;
    std::vector<SectionContact> entries;  // one per phone-number list entry
    std::vector<Person> people;
};

// Polls in a row without a reading before the blind watch is alarmed.
constexpr int BLIND_POLLS = 4;

// What the power watch remembers between polls besides the outage flag.
struct PowerSight {
    int blindPolls = 0;          // polls in a row without a reading
    long blindSince = 0;         // when the first of them ran
    bool blindAlarmed = false;   // the blind watch's episode has reached somebody (as the outbox has it)
};

enum class BlindDue { Nothing, Alarm, Recovered };

// A poll with (true) or without a reading, at time now: whether the blind
// watch is to be alarmed now (from the BLIND_POLLS-th poll in a row, until
// it reached somebody) or has ended after an alarm. The caller sets
// blindAlarmed from the episode.
BlindDue afterPowerPoll(PowerSight& sight, bool reading, long now);

// The text of the report of an outage from `since` to `until` that reached
// nobody while it lasted.
std::string lateOutageText(long since, long until);

// What one poll of the status register decides.
struct PowerPoll {
    bool sendAlarm;       // report the outage to every phone number now
    bool outageReported;  // the state the next poll starts from
    std::string problem;  // why the output was no reading; empty for a reading
};

// Judges the status tool's output against the state left by the previous poll.
// Output without a hexadecimal number, or with one out of range, is no reading:
// the state stays, nothing is sent, and problem says why.
PowerPoll decidePowerPoll(const std::string& output, bool outageReported);

// The list entries (indexes into the phone-number list) that get the outage
// SMS at this poll, with `unreached` (one flag per entry) brought up to date: a
// new outage marks every entry, a present supply clears them all (nothing more
// is sent for that outage), a poll that sees the outage go on leaves them, and
// a poll without a reading sends nothing. The caller clears the flag of each
// entry whose SMS got through, so only those not yet reached are tried again.
std::vector<std::size_t> outageRecipients(const PowerPoll& poll, std::vector<bool>& unreached);

// The command that reads the chip's status register, as the watch runs it.
const char* powerStatusCommand();

// Runs cmd through the shell (the status command itself, as the shell would,
// when it can be started so) and returns its standard output. Throws
// std::runtime_error("popen() failed!") when the command cannot be started.
// A command that has not ended within 10 s (a hung I2C bus) is killed with
// every process it started, and std::runtime_error says so.
std::string exec(const char* cmd);
// The same with a limit of limit_ms milliseconds.
std::string exec(const char* cmd, unsigned int limit_ms);

#endif

#include "LoggerCheck.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <libssh/libssh.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <iniparser/iniparser.h>

#include "CheckConfig.h"
#include "CheckFleet.h"
#include "CheckMail.h"
#include "CheckModem.h"
#include "CheckOptions.h"
#include "CheckReport.h"
#include "CheckService.h"
#include "CheckSsh.h"
#include "ConfigText.h"
#include "Notify.h"
#include "Settings.h"
#include "Silence.h"
#include "Site.h"
#include "State.h"
#include "Status.h"
#include "Text.h"

namespace {

// Runs every job: in threads while the system lets them start, in this
// thread for the rest, so a site larger than that is still checked whole.
// Returns why a thread could not be started (empty when all could).
std::string runJobs(const std::vector<std::function<void()>>& jobs)
{
    // The threads and the caller draw job numbers from this one counter. next++ is atomic, so no
    // job is run twice, and a thread that is done early takes the next job that waits.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < jobs.size();) jobs[i]();
    };
    std::string refused;
    std::vector<std::thread> threads;
    // One thread fewer than there are jobs, because the caller works as well: 8 jobs take 7
    // threads. Written as t + 1 < size, it also holds for an empty list, where size - 1 would
    // wrap.
    for (std::size_t t = 0; t + 1 < jobs.size(); ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::exception& e) {
            // The + 1 counts the calling thread: if 3 threads started for 10 jobs, the text says
            // "4 of 10 threads ran".
            refused = std::to_string(threads.size() + 1) + " of " + std::to_string(jobs.size()) +
                      " threads ran (" + cleanText(e.what()) + ")";
            break;
        }
    }
    work();
    // The threads hold references to next and jobs, and the caller reads the results after this
    // returns, so all of them have to end first. An exception from work() above would skip the
    // joins and end the program, which is why jobs come wrapped by guarded.
    for (std::thread& t : threads) t.join();
    return refused;
}

// A job that cannot throw out of its thread: a failure becomes its step.
std::function<void()> guarded(std::vector<StepResult>& slot, const std::string& section, const char* stepName,
                              std::function<std::vector<StepResult>()> job)
{
    // slot is held by reference, so it has to outlive the job and must not move in memory
    // meanwhile; checkMain sizes its vectors beforehand for that. section and job are copied. When
    // the job throws, its finished steps are lost and the single failure stands in their place.
    return [&slot, section, stepName, job] {
        try {
            slot = job();
        } catch (const std::exception& e) {
            slot = {step(Verdict::Fail, section, stepName, std::string("the check itself failed: ") + cleanText(e.what()))};
        }
    };
}


// --silence and --unsilence as root: the state directory is the daemon's
// account's, which may have planted links in it, so the file is written as
// that account and nothing it could not write itself is touched. Empty when
// the check may go on, otherwise why not and the command to use instead.
std::string becomeStateOwner(const std::string& dir, int argc, char** argv)
{
    if (geteuid() != 0 || dir.empty()) return "";
    std::string command = "loggerwatch-check";
    for (int i = 1; i < argc; ++i) command += " " + shellQuote(argv[i]);
    std::string owner = "loggerwatch";
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    const bool seen = fd >= 0 && fstat(fd, &st) == 0;
    std::string why = seen ? "" : "cannot open the state directory " + dir + " (" + std::strerror(errno) + ")";
    if (fd >= 0) close(fd);
    struct stat link;
    if (!seen && lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        why = "the state directory " + dir + " is a symbolic link";
    if (seen) {
        const struct passwd* pw = getpwuid(st.st_uid);
        if (pw != nullptr) owner = pw->pw_name;
        // Root's own directory that no one else may write: nothing can be planted.
        if (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
        if (st.st_uid == 0)
            why = "the state directory " + dir + " may be written by others than root";
        else if (setgroups(0, nullptr) != 0 || setgid(st.st_gid) != 0 || setuid(st.st_uid) != 0)
            why = "cannot take on the state directory's owner " + owner + " (" + std::strerror(errno) + ")";
        else
            return "";
    }
    return why + ": run it as the daemon's user: sudo -u " + owner + " " + command;
}


// The configuration as the check reads it. The sections' settings point
// into the dictionary, which lives as long as they do.
struct LoadedConfig {
    std::unique_ptr<dictionary, void (*)(dictionary*)> ini{nullptr, iniparser_freedict};
    std::vector<int> loggerIndex;        // the loggers' sections in the dictionary
    std::vector<std::string> fileNames;  // their names as the dictionary has them
    std::vector<std::string> names;      // and as the report shows them
    std::vector<SectionSettings> settings;
    std::vector<std::string> siteProblems;
    SiteSettings site;
};

// Reads the file the daemon would read: -1 when the check goes on, else its
// exit status (the reason printed).
int loadConfig(const char* path, Output& out, LoadedConfig& c)
{
    if (access(path, R_OK) != 0) {
        out.print(step(Verdict::Fail, "", "config", std::string("cannot read ") + path + ": " + std::strerror(errno)));
        return 2;
    }
    c.ini.reset(iniparser_load(path));
    dictionary* ini = c.ini.get();
    if (ini == nullptr) {
        out.print(step(Verdict::Fail, "", "config", std::string("cannot parse ") + path));
        return 2;
    }
    const int sections = iniparser_getnsec(ini);
    // Headers the reader took for no section, from the file's text.
    const std::string colons = colonSectionWords(colonSections(path));
    if (sections <= 0) {
        out.print(step(Verdict::Fail, "", "config", std::string("no section in ") + path + (colons.empty() ? "" : ": " + colons)));
        return 2;
    }

    // [loggerwatch] holds the site's settings: no logger, checked on its own.
    for (int i = 0; i < sections; ++i)
        if (!isSiteSection(iniparser_getsecname(ini, i))) c.loggerIndex.push_back(i);
    const int loggers = static_cast<int>(c.loggerIndex.size());
    if (loggers == 0) {
        out.print(step(Verdict::Fail, "", "config",
                       std::string("no logger section in ") + path + (colons.empty() ? "" : ": " + colons)));
        return 2;
    }
    for (int i : c.loggerIndex) {
        c.fileNames.push_back(iniparser_getsecname(ini, i));
        c.names.push_back(cleanText(iniparser_getsecname(ini, i)));
        c.settings.push_back(readSection(ini, i));
    }
    out.print(step(Verdict::Pass, "", "config", std::string(path) + ": " + std::to_string(loggers) + " section(s)"));
    // A header the reader ignored is a logger nobody watches.
    if (!colons.empty()) out.print(step(Verdict::Fail, "", "config", colons));
    c.site = readSiteSettings(ini, c.siteProblems);
    return -1;
}

// The daemon's own view, as it last wrote it.
int statusStep(const LoadedConfig& c, Output& out, std::FILE* report, long now)
{
    const SiteSettings& site = c.site;
    std::string text;
    const State::ReadResult got =
        site.statusFile.empty() ? State::ReadResult{State::ReadResult::Missing, ""} : State::readFile(site.statusFile, text);
    if (got.kind == State::ReadResult::Refused) {
        out.print(step(Verdict::Fail, "", "status", site.statusFile + " " + got.why + ": not shown"));
        return 1;
    }
    if (site.statusFile.empty() || got.kind != State::ReadResult::Done) {
        out.print(step(Verdict::Fail, "", "status",
                       site.statusFile.empty() ? std::string("statusFile is empty: no status is written")
                                               : "cannot read " + site.statusFile + " (is the daemon running?)"));
        return 1;
    }
    const Status::Judged judged = Status::judge(text, now, Status::processRuns);
    for (const std::string& line : judged.lines) std::fprintf(report, "%s\n", line.c_str());
    return judged.exitStatus;
}

// A silence for a site visit: recorded for the daemon, nothing else checked.
int silenceStep(const CheckOptions& o, const LoadedConfig& c, Output& out, long now, int argc, char** argv)
{
    const SiteSettings& site = c.site;
    const long silenceFor = o.silenceFor;
    std::string wanted = o.silenceSection;  // section names are lower case in the dictionary
    for (char& ch : wanted) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool known = isSiteSection(wanted.c_str());
    for (const std::string& name : c.fileNames) known = known || wanted == name;
    if (!known) {
        out.print(step(Verdict::Fail, "", "silence", "no section [" + cleanText(wanted, 40) + "] in " + o.path));
        return 1;
    }
    const std::string refused = becomeStateOwner(site.stateDirectory, argc, argv);
    if (!refused.empty()) {
        out.print(step(Verdict::Fail, wanted, "silence", refused));
        return 2;
    }
    const std::string problem = Silence::set(site.stateDirectory, wanted, now + silenceFor, now);
    if (!problem.empty()) {
        out.print(step(Verdict::Fail, wanted, "silence",
                       "cannot write " + Silence::filePath(site.stateDirectory) + ": " + cleanText(problem)));
        return 1;
    }
    out.print(step(Verdict::Pass, wanted, "silence",
                   silenceFor > 0 ? "no alarm until " + clockText(now + silenceFor) : "silence lifted"));
    return 0;
}

// The site section, the silences in force, then each logger's section.
void configSteps(const char* path, const LoadedConfig& c, const std::vector<KeyLine>& written, Output& out, long now)
{
    const SiteSettings& site = c.site;
    for (const StepResult& r : checkSite(c.ini.get(), site, c.siteProblems)) out.print(r);
    for (const StepResult& r : checkWritten(SITE_SECTION, written)) out.print(r);
    std::string silencesProblem;
    const std::map<std::string, long> silences = Silence::read(site.stateDirectory, now, &silencesProblem);
    if (!silencesProblem.empty()) out.print(step(Verdict::Warn, "", "silence", silencesProblem));
    for (const auto& s : silences)
        out.print(step(Verdict::Warn, s.first, "silence",
                       "no alarm until " + clockText(s.second) + " (lift it: loggerwatch-check --unsilence " +
                           shellQuote(s.first) + ")"));
    const bool siteAccount = !site.account.smtp.empty() || !site.account.username.empty() ||
                             !site.account.password.empty();
    const std::vector<std::pair<std::string, int>> repeated = repeatedSections(path);
    for (std::size_t n = 0; n < c.settings.size(); ++n) {
        const char* section = c.fileNames[n].c_str();
        const std::string key = std::string(section) + ":delay";
        const std::string rawMask = rawSetting(written, section, "mask");
        // The section's line, then what its text shows (a cause), then what its values lead to.
        const std::vector<StepResult> results =
            checkSection(c.names[n], c.settings[n], iniparser_getstring(c.ini.get(), key.c_str(), nullptr), rawMask,
                         siteAccount);
        out.print(results.front());
        for (const StepResult& r : checkWritten(section, written)) out.print(r);
        for (std::size_t r = 1; r < results.size(); ++r) out.print(results[r]);
        for (const auto& r : repeated)
            if (r.first == section)
                out.print(step(Verdict::Warn, c.names[n], "config",
                               "the header [" + c.names[n] + "] appears " + std::to_string(r.second) +
                                   " times: one section, watched once, its keys merged (a repeated key keeps its "
                                   "last value)"));
    }
}

// Who runs the check against who the service runs as; sshDir: where libssh
// finds this user's keys and known hosts (through the passwd entry).
void userStep(Output& out, std::string& sshDir, std::string& service)
{
    const struct passwd* me = getpwuid(geteuid());
    const std::string user = me ? me->pw_name : std::to_string(geteuid());
    sshDir = me ? std::string(me->pw_dir) + "/.ssh" : "~/.ssh";
    std::string foundIn;
    const std::vector<std::string> units = serviceUnitTexts(foundIn);
    service = serviceUser(units);
    out.print(checkUser(service, foundIn, user, sshDir));
}

// Every part a job of its own, each filling its own slot: the site takes as
// long as its slowest part. The results are printed in a fixed order.
void partSteps(const LoadedConfig& c, const std::vector<Account>& accounts, const std::vector<std::string>& numbers,
               const std::vector<Hook>& hooks, bool keyUsable, bool send, Output& out)
{
    const std::size_t loggers = c.settings.size();
    std::vector<std::vector<StepResult>> loggerResults(loggers), mailResults(accounts.size());
    std::vector<std::vector<StepResult>> hookResults(hooks.size());
    std::vector<StepResult> modemResults, reach, power;
    std::vector<std::function<void()>> jobs;
    for (std::size_t i = 0; i < loggers; ++i)
        if (*c.settings[i].url != '\0')  // its config step failed: there is nothing to reach
            jobs.push_back(guarded(loggerResults[i], c.names[i], "ssh.connect",
                                   [&, i] { return checkLogger(c.names[i], c.settings[i], keyUsable); }));
    jobs.push_back(guarded(reach, "", "internet", [] { return std::vector<StepResult>{checkReachability()}; }));
    for (std::size_t i = 0; i < accounts.size(); ++i)
        jobs.push_back(guarded(mailResults[i], "", "mail.connect", [&, i] { return checkAccount(accounts[i], send); }));
    for (std::size_t i = 0; i < hooks.size(); ++i)
        jobs.push_back(guarded(hookResults[i], "", "webhook", [&, i] { return checkWebhook(hooks[i], send); }));
    jobs.push_back(guarded(modemResults, "", "modem.port", [&] { return checkModem(numbers, send, MODEM_LOCK_WAIT_MS); }));
    jobs.push_back(guarded(power, "", "power", [] { return std::vector<StepResult>{checkPower()}; }));
    const std::string refused = runJobs(jobs);
    if (!refused.empty())
        out.print(step(Verdict::Warn, "", "threads", "not every part could run at once, so the check took longer: " + refused));

    for (const auto& results : loggerResults)
        for (const StepResult& r : results) out.print(r);
    for (const StepResult& r : reach) out.print(r);
    if (accounts.empty()) out.print(step(Verdict::Warn, "", "mail", "no section names an SMTP server"));
    for (const auto& results : mailResults)
        for (const StepResult& r : results) out.print(r);
    for (const auto& results : hookResults)
        for (const StepResult& r : results) out.print(r);
    if (numbers.empty()) out.print(step(Verdict::Warn, "", "modem", "no section names a phone number"));
    for (const StepResult& r : modemResults) out.print(r);
    for (const StepResult& r : power) out.print(r);
}

// The last line: the counts and the time taken; the exit status.
int summaryStep(Output& out, std::chrono::steady_clock::time_point started)
{
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int failed = out.counts[static_cast<int>(Verdict::Fail)];
    char summary[160];
    std::snprintf(summary, sizeof summary, "%d passed, %d warning(s), %d failed in %.1f s",
                  out.counts[0], out.counts[1], failed, seconds);
    out.print(step(failed ? Verdict::Fail : Verdict::Pass, "", "summary", summary));
    return failed ? 1 : 0;
}

}  // namespace

int checkMain(int argc, char** argv)
{
    CheckOptions o;
    const int early = parseOptions(argc, argv, o);
    if (early >= 0) return early;
    const char* path = o.path.c_str();
    if (o.configured) return configuredStatus(path);
    if (o.asService) return runAsService(argc, argv);
    // The daemon under systemd has no agent: a key only the caller's agent
    // holds must not pass the login.
    unsetenv("SSH_AUTH_SOCK");

    ReportStream report;
    if (!report.open(o.verbose)) return 2;
    Output out{report.file(), o.json, !o.json && report.colourable(), {}};
    const auto started = std::chrono::steady_clock::now();

    LoadedConfig config;
    const int unusable = loadConfig(path, out, config);
    if (unusable >= 0) return unusable;
    const long now = static_cast<long>(std::time(nullptr));
    if (o.status) return statusStep(config, out, report.file(), now);
    if (!o.silenceSection.empty()) return silenceStep(o, config, out, now, argc, argv);

    const std::vector<KeyLine> written = keyLines(path);
    configSteps(path, config, written, out, now);
    std::string sshDir, service;
    userStep(out, sshDir, service);
    if (!config.site.metricsFile.empty()) out.print(checkMetricsDirectory(config.site.metricsFile, service));
    if (ssh_init() != SSH_OK || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        out.print(step(Verdict::Fail, "", "init", "libssh or libcurl could not be initialised"));
        return 1;
    }
    bool keyUsable = false;
    for (const StepResult& r : checkKeys(sshDir, keyUsable)) out.print(r);
    // Shared parts once: each account, recipient and number.
    const std::vector<Account> accounts = mailAccounts(config.settings, config.fileNames, config.site, written);
    const std::vector<std::string> numbers = smsNumbers(config.settings, config.site);
    partSteps(config, accounts, numbers, siteHooks(config.settings, config.site), keyUsable, o.send, out);
    return summaryStep(out, started);
}

#include "main.h"

#include <curl/curl.h>
#include <libssh/libssh.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "EmailHandler.h"
#include "Liveness.h"
#include "Outbox.h"
#include "PathCheck.h"
#include "Site.h"
#include "SmsHandler.h"
#include "Silence.h"
#include "SshHandler.h"
#include "State.h"
#include "Status.h"
#include "VoltageChecker.h"

namespace {

// The number the section's SMS go to; empty, and said once, when the setting
// is no phone number: that section's alarms then go by e-mail only.
std::string usablePhoneNumber(const char* section, const std::string& setting)
{
    std::string number;
    if (!parse_phone_number(setting, number) && !setting.empty())
        std::fprintf(stderr,
                     "[%s] phoneNumber '%s' is not a phone number (+ and digits): no SMS for this section\n",
                     cleanText(section).c_str(), cleanText(setting, 40).c_str());
    return number;
}

// Start-up cannot go on, and watcher threads may already run: flush what was
// written and leave without running destructors under their feet.
[[noreturn]] void startupFailed(const char* what, const char* detail)
{
    writeLine(stderr, std::string("start-up failed: ") + what + (detail ? std::string(": ") + detail : ""));
    std::fflush(nullptr);
    _exit(255);
}

// Each thread's stack is reserved address space: with the default 8 MiB a
// 32-bit board runs out of it after some 400 watchers. The deepest thread
// measured over every path (see docs/performance.md) used STACK_PEAK_KIB;
// four times that, rounded up, is 128 KiB, doubled because the board resolves
// names through DNS, a path the measurement could not take.
constexpr std::size_t STACK_PEAK_KIB = 28;
constexpr std::size_t THREAD_STACK_BYTES = 256 * 1024;
static_assert(THREAD_STACK_BYTES >= 4 * STACK_PEAK_KIB * 1024, "stack margin below four times the measured peak");

// glibc gives threads malloc arenas of their own, up to eight per core: on a
// many-core machine the daemon's memory then grew with the cores, not with
// the loggers. The watchers mostly sleep, so two arenas see little contention.
// MALLOC_ARENA_MAX in the environment still has the last word.
constexpr int MALLOC_ARENAS = 2;

// Sized stacks, capped arenas and one socket per logger: set before the first
// thread. None is needed for a small site, so a failure is only said.
void setThreadLimits()
{
    std::string failed;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!std::getenv("MALLOC_ARENA_MAX") && !(tunables && std::strstr(tunables, "arena_max")) &&
        mallopt(M_ARENA_MAX, MALLOC_ARENAS) != 1)
        failed = "malloc arenas not capped";
    // Instrumented builds have frames several times larger: they keep the default.
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, THREAD_STACK_BYTES);
        if (rc == 0) rc = pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0)
        failed += (failed.empty() ? "" : ", ") + std::string("thread stack size not set (") + std::strerror(rc) + ")";
#endif
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
        failed += (failed.empty() ? "" : ", ") + std::string("open-file limit unknown (") + std::strerror(errno) + ")";
    } else if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
            failed += (failed.empty() ? "" : ", ") + std::string("open-file limit not raised (") +
                      std::strerror(errno) + ")";
    }
    if (!failed.empty()) std::fprintf(stderr, "start-up: %s\n", failed.c_str());
}

}  // namespace

int parse_ini_file(char* ini_name)
{
    dictionary* ini = iniparser_load(ini_name);
    if (ini == nullptr) {
        std::fprintf(stderr, "cannot parse file: %s\n", ini_name);
        return -1;
    }
    const int sections = iniparser_getnsec(ini);
    int loggers = 0;
    for (int i = 0; i < sections; ++i) loggers += isSiteSection(iniparser_getsecname(ini, i)) ? 0 : 1;
    if (loggers <= 0) {
        std::fprintf(stderr, "no sections to parse in: %s\n", ini_name);
        iniparser_freedict(ini);
        return -1;
    }

    dumpSettings(ini, stderr);
    // Merged by the INI dialect, so one of the loggers meant is never watched.
    for (const auto& repeated : repeatedSections(ini_name))
        std::fprintf(stderr, "section [%s] appears %d times in %s: its keys are merged, it is watched once\n",
                     cleanText(repeated.first).c_str(), repeated.second, ini_name);
    std::vector<std::string> problems;
    const SiteSettings site = readSiteSettings(ini, problems);
    for (const std::string& key : unknownSiteKeys(ini))
        problems.push_back("[" + std::string(SITE_SECTION) + "] has no key '" + cleanText(key, 40) + "': it is ignored");
    for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
    std::fflush(stderr);

    if (ssh_init() != SSH_OK) startupFailed("ssh_init() failed", nullptr);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) startupFailed("curl_global_init() failed", nullptr);
    setThreadLimits();
    // Message-IDs draw on rand(): a new sequence at every start, so that a
    // restarted daemon does not repeat identifiers a provider has seen.
    std::srand(static_cast<unsigned>(std::time(nullptr)) ^ (static_cast<unsigned>(getpid()) << 16));

    Ssh::setOfflineNoticePerNumber(site.offlineNoticePerNumber);
    Outbox::setRecoveryMessages(site.recoveryMessages);
    State::open(site.stateDirectory);
    Silence::use(site.stateDirectory);
    Status::use(site.statusFile);
    Outbox::load();
    std::vector<SectionContact> contacts;
    std::vector<Ssh*> watchers;
    std::vector<std::thread> threads;
    try {
        for (int i = 0; i < sections; ++i) {
            if (isSiteSection(iniparser_getsecname(ini, i))) continue;  // settings, no logger
            SectionSettings s = readSection(ini, i);
            s.phoneNumber = usablePhoneNumber(iniparser_getsecname(ini, i), s.phoneNumber);
            contacts.push_back({s.email, s.phoneNumber, {s.smtp, s.username, s.password}});
            Ssh* watcher = new Ssh(s);
            watcher->joinOfflineNotice();
            watchers.push_back(watcher);
        }
        // Once all are made: a number's notice names all its loggers.
        for (Ssh* watcher : watchers) watcher->enlist();
        const std::vector<Person> people = sitePeople(contacts, site);
        VoltageChecker* checker = new VoltageChecker(site.powerInterval, contacts, people);
        checker->enlist();
        std::vector<MailAccount> accounts;
        if (site.pathCheckInterval > 0) {
            auto add = [&](const MailAccount& a) {
                if (a.smtp.empty()) return;
                for (const MailAccount& known : accounts)
                    if (known.smtp == a.smtp && known.username == a.username) return;
                accounts.push_back(a);
            };
            for (const SectionContact& c : contacts) add(c.account);
            if (!site.emails.empty()) add(site.account);
            enlistAlarmWays(site.pathCheckInterval, accounts, people);
        }
        if (!site.heartbeatUrl.empty()) Liveness::enlistHeartbeat();
        // Every source has claimed its episodes: the rest is of sections no longer configured.
        Outbox::dropUnclaimed(VoltageChecker::keptKeys());
        Outbox::start();
        for (Ssh* watcher : watchers) threads.emplace_back(Ssh::runWrapper, watcher);
        threads.emplace_back(VoltageChecker::runWrapper, checker);
        if (site.pathCheckInterval > 0) threads.emplace_back(checkAlarmWays, site.pathCheckInterval, accounts);
        if (!site.heartbeatUrl.empty()) threads.emplace_back(Liveness::heartbeat, site.heartbeatUrl, site.heartbeatInterval);
    } catch (const std::system_error& e) {
        startupFailed("cannot start a thread", e.what());
    } catch (const std::bad_alloc&) {
        startupFailed("out of memory", nullptr);
    } catch (const std::exception& e) {
        startupFailed("unexpected error", e.what());
    }

    // Ready once every thread runs; from here the main thread watches them
    // (no thread ends in normal operation, so there is nothing to join).
    Liveness::supervise();
    for (std::thread& t : threads) t.join();
    iniparser_freedict(ini);
    return 0;
}

#ifndef LOGGERWATCH_NO_MAIN
int main(int argc, char** argv)
{
    // Output goes to the journal or a file far more than to a terminal: keep
    // it line by line, so no progress or alarm line waits in a buffer.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A closed output pipe must fail the write, not kill the watch.
    std::signal(SIGPIPE, SIG_IGN);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // No core file may hold the SMTP passwords (the sanitizers' leak check
    // needs the process traceable, so their builds keep it).
    prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
#endif
    char defaultName[] = "config.ini";
    return parse_ini_file(argc > 1 ? argv[1] : defaultName);
}
#endif

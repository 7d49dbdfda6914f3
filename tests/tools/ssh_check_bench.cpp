// Runs the daemon's check (age probe on the open session, then the
// reachability probe) N times and prints the process CPU and wall time per
// check, for bench/check_cpu.sh.
//
//   ssh_check_bench HOST MASK N
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Probe.h"
#include "SshHandler.h"
#include "../unit/watch_settings.h"

namespace {

double cpuMs()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST MASK N\n", argv[0]);
        return 2;
    }
    const int n = std::atoi(argv[3]);
    ssh_init();
    curl_global_init(CURL_GLOBAL_ALL);
    SshSession s(ssh_new());
    if (!s) return 1;
    ssh_options_set(s.get(), SSH_OPTIONS_HOST, argv[1]);
    if (ssh_connect(s.get()) != SSH_OK || ssh_session_is_known_server(s.get()) != SSH_KNOWN_HOSTS_OK ||
        ssh_userauth_publickey_auto(s.get(), nullptr, nullptr) != SSH_AUTH_SUCCESS) {
        std::fprintf(stderr, "cannot open the session: %s\n", ssh_get_error(s.get()));
        return 1;
    }
    Ssh ssh(watchSettings(argv[1], argv[2], 10));

    // The probe copies the logger's output to fd 1: send it nowhere, keep the report.
    FILE* report = fdopen(dup(1), "w");
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);

    // The age command and the probe are timed apart, so each one's share shows.
    int failures = 0;
    double ageCpu = 0, probeCpu = 0;
    const auto wall0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        const double t0 = cpuMs();
        if (ssh.checkFileAge(s.get()) < 0) ++failures;
        const double t1 = cpuMs();
        if (!ssh.isInternetConnected()) ++failures;
        ageCpu += t1 - t0;
        probeCpu += cpuMs() - t1;
    }
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    // What a request on the kept connection costs when no answer can be shared.
    const double a0 = cpuMs();
    for (int i = 0; i < n; ++i)
        if (!Probe::ask()) ++failures;
    const double askCpu = (cpuMs() - a0) / n;
    std::fprintf(report,
                 "checks=%d failures=%d cpu_ms_per_check=%.3f wall_ms_per_check=%.3f age_cpu_ms=%.3f "
                 "probe_cpu_ms=%.3f request_cpu_ms=%.3f\n",
                 n, failures, (ageCpu + probeCpu) / n, wall / n, ageCpu / n, probeCpu / n, askCpu);
    std::fclose(report);
    curl_global_cleanup();
    return failures ? 1 : 0;
}

/*
 * Ties the check to the systemd unit: who the service runs as, whether the configuration names a
 * logger, and a rerun inside a transient service. serviceUnitTexts gathers the unit and its
 * drop-ins in the order in which they apply, serviceUser takes the last User= from them, and
 * checkUser compares that name with the user of this run. configuredStatus and runAsService do not
 * depend on these and return exit statuses; runAsService gets the unit from ServiceRun instead of
 * from the unit files.
 */
#include "CheckService.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <iniparser/iniparser.h>

#include "ServiceRun.h"
#include "Site.h"
#include "Text.h"

namespace {

// Far above the check's own bounds (its slowest part: the modem's lock wait
// and dialogue).
constexpr int AS_SERVICE_WAIT_S = 600;
// systemctl answers from memory; only a wedged systemd takes this long.
constexpr int AS_SERVICE_ASK_S = 30;
// Long enough for a daemon's SMS dialogue with its confirmation to end.
const char* const UNIT = "loggerwatch.service";
// systemd's unit directories, the one that wins first.
const char* const UNIT_DIRS[] = {"/etc/systemd/system", "/run/systemd/system", "/lib/systemd/system",
                                 "/usr/lib/systemd/system"};

// False means that the file could not be opened, and text then keeps its old content. An empty
// file gives true and an empty text.
bool readWhole(const std::string& path, std::string& text)
{
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

// Why the unit gives no sandbox to check in, and what to do.
std::string unloadedReason(const std::string& loadState)
{
    const std::string unit = UNIT;
    if (loadState == "masked")
        return unit + " is masked, so it never starts and gives no sandbox to check in: unmask it (sudo systemctl "
                      "unmask " + unit + "), then run the check again";
    if (loadState == "not-found")
        return unit + " is not installed (systemd has no such unit), so there is no sandbox to check in: install "
                      "the loggerwatch package (or put the unit back and run sudo systemctl daemon-reload), then run "
                      "the check again";
    return unit + " is not loaded (LoadState " + cleanText(loadState.empty() ? "unknown" : loadState, 40) +
           "), so there is no sandbox to check in: see sudo systemctl status " + unit +
           ", mend the unit, run sudo systemctl daemon-reload, then the check again";
}

}  // namespace

std::string serviceUser(const std::vector<std::string>& unitTexts)
{
    // No unit at all and a unit without User= are different cases: the first gives the package's
    // user, the second root.
    if (unitTexts.empty()) return "loggerwatch";
    std::string user = "root";
    for (const std::string& text : unitTexts) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            line.erase(0, line.find_first_not_of(" \t"));
            if (line.compare(0, 5, "User=") != 0) continue;
            std::string value = line.substr(5);
            // For a value of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so
            // the whole value is erased and root follows. With "User=a" in the unit and "User=" in
            // a drop-in the answer is therefore root.
            value.erase(value.find_last_not_of(" \t\r") + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            user = value.empty() ? "root" : value;
        }
    }
    return user;
}

StepResult checkUser(const std::string& serviceUser, const std::string& foundIn, const std::string& user,
                     const std::string& sshDir)
{
    const std::string dir = cleanText(sshDir, 200);
    if (user == serviceUser)
        return step(Verdict::Pass, "", "user",
                    "runs as " + cleanText(user) + ", the service's user (" + foundIn + "): its keys and known hosts in " +
                        dir);
    // Another user is a warning and no failure: the SSH steps still run, but with other keys and
    // known hosts. The service's name goes through shellQuote because it stands in a command meant
    // to be pasted.
    return step(Verdict::Warn, "", "user",
                "runs as " + cleanText(user) + ", not as " + cleanText(serviceUser) + ", the service's user (" +
                    foundIn + "): the SSH steps use " + cleanText(user) + "'s keys (" + dir +
                    "/id_ed25519, id_ecdsa, id_rsa) and known hosts (" + dir +
                    "/known_hosts), not the service's; run it as: sudo -u " + shellQuote(serviceUser) +
                    " loggerwatch-check");
}

// The texts of the service's unit and its drop-ins as systemd reads them
// (a drop-in's name in an earlier directory hides it in a later one, and
// they apply in the order of their names); foundIn says where from.
std::vector<std::string> serviceUnitTexts(std::string& foundIn)
{
    std::vector<std::string> texts;
    std::string text;
    for (const char* dir : UNIT_DIRS) {
        const std::string path = std::string(dir) + "/" + UNIT;
        // The first directory with a readable unit wins and ends the search; units in later
        // directories are not merged in.
        if (!readWhole(path, text)) continue;
        texts.push_back(text);
        foundIn = "from " + path;
        break;
    }
    // Returns before the drop-ins are looked at, so serviceUser gets an empty list and falls back
    // to the package's user.
    if (texts.empty()) {
        foundIn = std::string("no ") + UNIT + " found: the package's user";
        return texts;
    }
    // The map keeps both of systemd's rules. emplace does not replace a name already there, so the
    // earlier directory wins, and going through the map yields the names in sorted order. With
    // 10-a.conf in /etc and in /lib and 20-b.conf in /lib, the texts are /etc's 10-a.conf, then
    // 20-b.conf.
    std::map<std::string, std::string> dropIns;
    for (const char* dir : UNIT_DIRS) {
        const std::string d = std::string(dir) + "/" + UNIT + ".d";
        std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(d.c_str()), closedir);
        if (!listing) continue;
        for (struct dirent* e = readdir(listing.get()); e != nullptr; e = readdir(listing.get())) {
            const std::string name = e->d_name;
            // The size test keeps the subtraction from wrapping on short names, and leaves out a
            // file called just ".conf".
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) dropIns.emplace(name, d + "/" + name);
        }
    }
    for (const auto& dropIn : dropIns)
        if (readWhole(dropIn.second, text)) texts.push_back(text);
    if (!dropIns.empty()) foundIn += " and its drop-ins";
    return texts;
}

int configuredStatus(const char* path)
{
    bool none = access(path, F_OK) != 0;
    if (!none) {
        std::unique_ptr<dictionary, void (*)(dictionary*)> ini(iniparser_load(path), iniparser_freedict);
        if (!ini) return 0;
        // Stays true until a section turns up that isSiteSection does not accept, so a file with
        // no sections, or with the site section alone, names no logger.
        none = true;
        for (int i = 0; i < iniparser_getnsec(ini.get()); ++i)
            none = none && isSiteSection(iniparser_getsecname(ini.get(), i));
    }
    if (!none) return 0;
    std::printf("loggerwatch: %s %s, so the service does not start. Write a section for each logger (the commented "
                "example in the file shows every key), check them with: sudo loggerwatch-check --as-service; then "
                "start it with: sudo systemctl enable --now loggerwatch\n",
                path, access(path, F_OK) != 0 ? "is missing" : "names no logger yet");
    std::fflush(stdout);
    return 1;
}

int runAsService(int argc, char** argv)
{
    bool json = false;
    // Looked for ahead of the normal option parsing, because the refusal below must already come
    // out in the form that was asked for.
    for (int i = 1; i < argc; ++i) json = json || std::string(argv[i]) == "--json";
    ServiceRun::Unit unit;
    std::string why;
    if (!ServiceRun::effectiveUnit(UNIT, AS_SERVICE_ASK_S, unit, why)) {
        std::fprintf(stderr, "loggerwatch-check: --as-service: %s\n", why.c_str());
        return 2;
    }
    // Never on as root without the sandbox: an unloaded unit shows none.
    if (unit.loadState != "loaded") {
        // Prints on the plain standard output, since no ReportStream is set up here; the colour
        // rule is the same as in ReportStream::colourable.
        Output out{stdout, json, !json && isatty(1) && std::getenv("NO_COLOR") == nullptr, {}};
        out.print(step(Verdict::Fail, "", "service", unloadedReason(unit.loadState)));
        return 2;
    }
    // Tested after the load state, so that an ordinary user too is told when the unit is masked or
    // not installed.
    if (geteuid() != 0) {
        std::fprintf(stderr, "loggerwatch-check: --as-service starts a transient service: run it as root "
                             "(sudo loggerwatch-check --as-service)\n");
        return 2;
    }
    char self[PATH_MAX];
    // readlink writes no terminating zero, so one byte is kept free for the one set below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("loggerwatch-check: --as-service: /proc/self/exe");
        return 2;
    }
    self[n] = '\0';
    // The option itself is dropped; passed on, it would make the inner run start a transient
    // service again.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) != "--as-service") args.push_back(argv[i]);
    // Text still in a buffer must come out before what the service prints.
    std::fflush(nullptr);
    return ServiceRun::run(unit.properties, self, args, AS_SERVICE_WAIT_S);
}


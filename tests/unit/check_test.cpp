// The check's words for modem answers, its configuration warnings and its
// two output forms.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <pwd.h>

#include "CheckConfig.h"
#include "CheckFleet.h"
#include "CheckMail.h"
#include "CheckModem.h"
#include "CheckOptions.h"
#include "CheckReport.h"
#include "CheckService.h"
#include "CheckSsh.h"
#include "ServiceRun.h"
#include "Silence.h"
#include "Site.h"
#include "SmsHandler.h"

namespace {

TEST(CheckModemWords, SignalQuality)
{
    struct Case {
        const char* answer;
        bool parsed;
        Verdict verdict;
        const char* words;
    } cases[] = {
        {"AT+CSQ\n+CSQ: 21,99\n\nOK", true, Verdict::Pass, "excellent (21, about -71 dBm)"},
        {"+CSQ: 15,0\nOK", true, Verdict::Pass, "good (15, about -83 dBm)"},
        {"+CSQ: 10,0\nOK", true, Verdict::Pass, "fair (10, about -93 dBm)"},
        {"+CSQ: 9,99\nOK", true, Verdict::Warn, "marginal (9, about -95 dBm)"},
        {"+CSQ: 99,99\nOK", true, Verdict::Fail, "no signal (or not known)"},
        {"+CSQ: 45,99\nOK", false, Verdict::Pass, ""},
        {"ERROR", false, Verdict::Pass, ""},
        {"+CSQ: 20\nOK", false, Verdict::Pass, ""},
    };
    for (const Case& c : cases) {
        Verdict v = Verdict::Pass;
        std::string words;
        EXPECT_EQ(c.parsed, signalWords(c.answer, v, words)) << c.answer;
        if (!c.parsed) continue;
        EXPECT_EQ(c.verdict, v) << c.answer;
        EXPECT_EQ(c.words, words) << c.answer;
    }
}

TEST(CheckModemWords, Registration)
{
    struct Case {
        const char* answer;
        Verdict verdict;
        const char* words;
    } cases[] = {
        {"AT+CREG?\n+CREG: 0,1\n\nOK", Verdict::Pass, "registered, home network"},
        {"+CREG: 2,5,\"00C3\",\"A1B2\"\nOK", Verdict::Pass, "registered, roaming"},
        {"+CREG: 0,0\nOK", Verdict::Fail, "not registered, not searching (no SIM, or no network)"},
        {"+CREG: 0,2\nOK", Verdict::Fail, "not registered, searching"},
        {"+CREG: 0,3\nOK", Verdict::Fail, "registration denied"},
        // An unsolicited "+CREG: 1" before the answer is not the answer.
        {"+CREG: 1\n+CREG: 0,3\nOK", Verdict::Fail, "registration denied"},
    };
    for (const Case& c : cases) {
        Verdict v = Verdict::Pass;
        std::string words;
        ASSERT_TRUE(registrationWords(c.answer, v, words)) << c.answer;
        EXPECT_EQ(c.verdict, v) << c.answer;
        EXPECT_EQ(c.words, words) << c.answer;
    }
    Verdict v = Verdict::Pass;
    std::string words;
    EXPECT_FALSE(registrationWords("+CREG: 1\nOK", v, words));
}

TEST(CheckSection, WarnsAboutLikelyMistakes)
{
    SectionSettings s;
    s.url = "";
    s.mask = "*.dat";
    s.delay = 0;
    s.smtp = "mail.example.org";
    s.password = "secret-1";
    const std::vector<StepResult> r = checkSection("x", s, "0");
    ASSERT_EQ(6u, r.size());
    EXPECT_EQ(Verdict::Pass, r[0].verdict);
    EXPECT_EQ("url= mask=*.dat delay=0 phoneNumber= email= smtp=mail.example.org username= password=********",
              r[0].reason);
    EXPECT_EQ(Verdict::Fail, r[1].verdict);
    for (std::size_t i = 2; i < r.size(); ++i) EXPECT_EQ(Verdict::Warn, r[i].verdict) << r[i].reason;
    EXPECT_EQ("url is empty: every section is a logger, and this one names none to watch (the daemon tries it every "
              "5 s and alarms it as unreachable); settings for the whole site go in [loggerwatch], and each logger's "
              "section holds its own smtp, username and password",
              r[1].reason);
    EXPECT_EQ("email is empty although smtp is set: no alarm e-mail is sent, alarms go by SMS", r[2].reason);
    EXPECT_EQ("phoneNumber is empty: an alarm by SMS has no recipient", r[3].reason);
    EXPECT_EQ("delay '0' is not a positive number: the watcher uses 0 as the largest age and pauses 1 s", r[4].reason);
    EXPECT_EQ("smtp URL has no smtp:// or smtps:// scheme: smtp:// is assumed", r[5].reason);

    SectionSettings good;
    good.url = "logger";
    good.mask = "*.dat";
    good.phoneNumber = "+1";
    good.email = "a@b";
    good.smtp = "SMTPS://mail:465";
    EXPECT_EQ(1u, checkSection("y", good, nullptr).size());  // a missing delay is the default 10
    good.smtp = "http://mail";
    ASSERT_EQ(2u, checkSection("y", good, "10").size());
    EXPECT_EQ("smtp URL has neither smtp:// nor smtps://: no alarm e-mail is ever tried",
              checkSection("y", good, "10")[1].reason);
}

// The configuration line shows the smtp URL with its whole login masked, and
// a login in it is a failure with the fix.
TEST(CheckSection, LoginInTheUrl)
{
    SectionSettings s;
    s.url = "logger";
    s.mask = "*.dat";
    s.phoneNumber = "+1";
    s.email = "a@b";
    const std::string login =
        "smtp URL holds a login before its @, which the daemon takes out and never uses (it logs in with "
        "username= and password= alone): put it in username/password and write the URL without it";
    struct {
        const char* smtp;
        const char* shown;  // in the configuration line
        std::vector<std::pair<Verdict, std::string>> extra;  // after the configuration line
    } cases[] = {
        {"smtp://mail:587", "smtp://mail:587", {}},
        {"smtps://[2001:db8::25]:465", "smtps://[2001:db8::25]:465", {}},
        {"smtps://me:pw-1@mail:465", "smtps://********@mail:465",
         {{Verdict::Fail, login + ", as smtp = smtps://mail:465/"}}},
        {"smtps://alarm:Se;cr:et@host", "smtps://********@host", {{Verdict::Fail, login + ", as smtp = smtps://host/"}}},
        {"smtp://u:p/w@host:587", "smtp://********@host:587",
         {{Verdict::Fail, login + ", as smtp = smtp://host:587/"}}},
        {"smtps://alarm@[2001:db8::25]:465", "smtps://********@[2001:db8::25]:465",
         {{Verdict::Fail, login + ", as smtp = smtps://[2001:db8::25]:465/"}}},
        {"me:pw-1@mail:465", "********@mail:465",
         {{Verdict::Warn, "smtp URL has no smtp:// or smtps:// scheme: smtp:// is assumed"},
          {Verdict::Fail, login + ", as smtp = smtp://mail:465/"}}},
        {"smtp://;AUTH=PLAIN@host", "smtp://********@host",
         {{Verdict::Warn, "smtp URL holds login options before its @, which the daemon takes out (libcurl never "
                          "sees them and picks the login method itself): write the URL without them, as smtp = "
                          "smtp://host/"}}},
        // Unusable and still masked; no URL to suggest.
        {"smtps://me:pw-1@mail:46x", "smtps://********@mail:46x",
         {{Verdict::Warn, "smtp URL cannot be parsed (Port number was not a decimal number between 0 and 65535): "
                          "no alarm e-mail is ever tried"},
          {Verdict::Fail, login}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.smtp);
        s.smtp = c.smtp;
        const std::vector<StepResult> r = checkSection("x", s, nullptr);
        ASSERT_EQ(r.size(), c.extra.size() + 1);
        EXPECT_NE(std::string::npos, r[0].reason.find(" smtp=" + std::string(c.shown) + " ")) << r[0].reason;
        for (std::size_t i = 0; i < c.extra.size(); ++i) {
            EXPECT_EQ(c.extra[i].first, r[i + 1].verdict) << r[i + 1].reason;
            EXPECT_EQ(c.extra[i].second, r[i + 1].reason);
        }
    }
}

TEST(CheckSection, NumbersThatAreNone)
{
    SectionSettings s;
    s.url = "logger";
    s.mask = "*.dat";
    s.email = "a@b";
    s.smtp = "smtp://mail:587";
    struct {
        const char* phone;
        const char* reason;
    } cases[] = {
        {"+41 79 123 45 67", nullptr},
        // Digits without '+' are the national form, which the daemon dials too.
        {"0170 0000001", nullptr},
        {"+4179\"\rAT+CFUN=0", "phoneNumber '+4179\" AT+CFUN=0' is not a phone number (+ and digits): the daemon sends "
                               "no SMS for this section"},
        {"0041 79-123", "phoneNumber '0041 79-123' is not a phone number (+ and digits): the daemon sends no SMS for "
                        "this section"},
    };
    for (const auto& c : cases) {
        s.phoneNumber = c.phone;
        const std::vector<StepResult> r = checkSection("x", s, nullptr);
        ASSERT_EQ(r.size(), c.reason ? 2u : 1u) << c.phone;
        // The check's verdict is the daemon's: the same reader decides.
        std::string dialled;
        EXPECT_EQ(c.reason == nullptr, parse_phone_number(c.phone, dialled)) << c.phone;
        if (!c.reason) continue;
        EXPECT_EQ(Verdict::Fail, r[1].verdict) << r[1].reason;
        EXPECT_EQ(c.reason, r[1].reason);
    }
}

// An account in [loggerwatch] is no section's: a section with an address
// and no smtp of its own fails, and only then.
TEST(CheckSection, SiteAccountIsNoLoggersAccount)
{
    SectionSettings s;
    s.url = "logger";
    s.mask = "*.dat";
    s.phoneNumber = "+1";
    s.email = "a@b";
    std::vector<StepResult> r = checkSection("alpha", s, nullptr, "", true);
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(Verdict::Fail, r[1].verdict);
    EXPECT_EQ("email is set but smtp is not, and the SMTP keys are in [loggerwatch], which serve only the addresses "
              "named there: each logger's section holds its own account, so this section's alarm e-mails cannot be "
              "sent; put smtp, username and password in [alpha]",
              r[1].reason);
    EXPECT_EQ(1u, checkSection("alpha", s, nullptr, "", false).size());
    s.smtp = "smtp://mail:587";
    EXPECT_EQ(1u, checkSection("alpha", s, nullptr, "", true).size());
    s.smtp.clear();
    s.email.clear();
    EXPECT_EQ(1u, checkSection("alpha", s, nullptr, "", true).size());  // SMS only: nothing is lost
}

TEST(CheckSection, MasksThatWorkOnOneLoggerOnly)
{
    SectionSettings s;
    s.url = "logger";
    s.phoneNumber = "+1";
    s.email = "a@b";
    const struct {
        const char* mask;
        const char* raw;  // as written in the file
        const char* warning;
    } cases[] = {
        {"*.dat", "*.dat", nullptr},
        {"data\\ 1/*.csv", "data\\ 1/*.csv", nullptr},
        {"{a,b}*.csv", "{a,b}*.csv",
         "mask {a,b}*.csv holds braces: only a logger whose sh is bash expands them; busybox and dash loggers look "
         "for a file of that very name (no file matches)"},
        {"a b", "\"a b\"*.dat",
         "mask is written with quotes (\"a b\"*.dat): the INI reader takes them away and keeps only the quoted part, "
         "so the logger gets a b; write it without quotes, a space as \\ "},
    };
    for (const auto& c : cases) {
        s.mask = c.mask;
        const std::vector<StepResult> r = checkSection("x", s, nullptr, c.raw);
        ASSERT_EQ(c.warning ? 2u : 1u, r.size()) << c.mask;
        if (c.warning) {
            EXPECT_EQ(Verdict::Warn, r[1].verdict);
            EXPECT_EQ(c.warning, r[1].reason);
        }
    }
}

TEST(CheckUser, ServiceUserFromTheUnit)
{
    const struct {
        std::vector<std::string> units;
        const char* user;
    } cases[] = {
        {{}, "loggerwatch"},  // no unit found: the package's user
        {{"[Service]\nUser=loggerwatch\nGroup=loggerwatch\n"}, "loggerwatch"},
        {{"[Service]\nExecStart=/usr/bin/loggerwatch\n"}, "root"},
        {{"[Service]\nUser=loggerwatch\n", "[Service]\nUser= site \n"}, "site"},
        {{"[Service]\nUser=loggerwatch\n", "[Service]\nUser=\n"}, "root"},
        {{"[Service]\n  User=lw\r\n# User=other\n"}, "lw"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.user, serviceUser(c.units)) << c.units.size();

    const StepResult same = checkUser("loggerwatch", "from /lib/systemd/system/loggerwatch.service", "loggerwatch",
                                      "/var/lib/loggerwatch/.ssh");
    EXPECT_EQ(Verdict::Pass, same.verdict);
    const StepResult root =
        checkUser("loggerwatch", "from /lib/systemd/system/loggerwatch.service", "root", "/root/.ssh");
    EXPECT_EQ(Verdict::Warn, root.verdict);
    EXPECT_EQ("runs as root, not as loggerwatch, the service's user (from /lib/systemd/system/loggerwatch.service): "
              "the SSH steps use root's keys (/root/.ssh/id_ed25519, id_ecdsa, id_rsa) and known hosts "
              "(/root/.ssh/known_hosts), not the service's; run it as: sudo -u loggerwatch loggerwatch-check",
              root.reason);
}

TEST(ServiceRunShown, EffectiveSettingsFromSystemctlShow)
{
    const struct {
        const char* shown;
        const char* loadState;
        std::vector<std::string> properties;
    } cases[] = {
        // The shipped unit with a set-property drop-in that adds a device.
        {"LoadState=loaded\nUser=loggerwatch\nGroup=loggerwatch\nDynamicUser=no\nSupplementaryGroups=dialout i2c\n"
         "WorkingDirectory=/var/lib/loggerwatch\nUMask=0077\nCapabilityBoundingSet=\nAmbientCapabilities=\n"
         "ProtectSystem=strict\nStateDirectory=loggerwatch\nReadOnlyPaths=-/var/lib/loggerwatch/.ssh\n"
         "ReadWritePaths=\nDevicePolicy=closed\nDeviceAllow=/dev/ttyO2 rw\nDeviceAllow=/dev/i2c-0 rw\n"
         "DeviceAllow=/dev/ttyUSB0 rw\nLimitCORE=0\nLimitCORESoft=0\nLimitNOFILE=524288\nLimitNOFILESoft=1024\n"
         "LimitNPROC=infinity\nLimitNPROCSoft=infinity\nRuntimeDirectory=loggerwatch\nMemoryMax=infinity\n",
         "loaded",
         {"User=loggerwatch", "Group=loggerwatch", "DynamicUser=no", "SupplementaryGroups=dialout i2c",
          "WorkingDirectory=/var/lib/loggerwatch", "UMask=0077", "CapabilityBoundingSet=", "ProtectSystem=strict",
          "StateDirectory=loggerwatch", "ReadOnlyPaths=-/var/lib/loggerwatch/.ssh", "DevicePolicy=closed",
          "DeviceAllow=/dev/ttyO2 rw", "DeviceAllow=/dev/i2c-0 rw", "DeviceAllow=/dev/ttyUSB0 rw", "LimitCORE=0",
          "LimitNOFILE=1024:524288", "LimitNPROC=infinity"}},
        // A working directory that may be missing; the last of a repeated value; CRLF.
        {"User=a\r\nUser=b\r\nWorkingDirectory=!/srv/lw\r\nLoadState=loaded\r\n", "loaded",
         {"User=b", "WorkingDirectory=-/srv/lw"}},
        // A masked or missing unit shows only defaults: nothing to carry over.
        {"LoadState=masked\nUser=\nGroup=\nWorkingDirectory=\nDevicePolicy=auto\n", "masked", {"DevicePolicy=auto"}},
        {"LoadState=not-found\nUser=\n", "not-found", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        const ServiceRun::Unit unit = ServiceRun::parseShown(c.shown);
        EXPECT_EQ(c.loadState, unit.loadState) << c.shown;
        EXPECT_EQ(c.properties, unit.properties) << c.shown;
    }
    // Everything carried over as shown is asked for, LoadState first.
    const std::vector<std::string>& asked = ServiceRun::shownNames();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ("LoadState", asked[0]);
    for (const char* name : {"User", "Group", "DynamicUser", "StateDirectory", "ReadWritePaths", "DeviceAllow",
                             "LimitCORE", "LimitCORESoft"})
        EXPECT_NE(asked.end(), std::find(asked.begin(), asked.end(), name)) << name;
    for (const char* name : {"RuntimeDirectory", "SystemCallFilter", "Environment", "ExecStart"})
        EXPECT_EQ(asked.end(), std::find(asked.begin(), asked.end(), name)) << name;
}

TEST(ServiceRunShown, WrittenFormFromSystemctlCat)
{
    // systemctl cat: each source after a comment naming it, in systemd's order.
    const std::string cat =
        "# /lib/systemd/system/loggerwatch.service\n[Unit]\nDescription=x\n[Service]\nUser=loggerwatch\n"
        "SystemCallFilter=@system-service\nSystemCallFilter=~@privileged @resources\nSystemCallErrorNumber=EPERM\n"
        "Environment=PATH=/opt/site/bin:\\\n  /usr/bin\nRestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
        "ExecStart=/usr/bin/loggerwatch\n\n"
        "# /etc/systemd/system.control/loggerwatch.service.d/50-DeviceAllow.conf\n"
        "# This is a drop-in unit file extension, created via \"systemctl set-property\"\n"
        "[Service]\nDeviceAllow=/dev/ttyUSB0 rw\n\n"
        "# /run/systemd/transient/loggerwatch.service.d/50-x.conf\n[Service]\nRestrictAddressFamilies=\n"
        "[Install]\nEnvironment=ignored\n";
    EXPECT_EQ((std::vector<std::string>{"SystemCallFilter=@system-service", "SystemCallFilter=~@privileged @resources",
                                        "SystemCallErrorNumber=EPERM", "Environment=PATH=/opt/site/bin: /usr/bin",
                                        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
                                        "RestrictAddressFamilies="}),
              ServiceRun::writtenProperties(cat));
    EXPECT_TRUE(ServiceRun::writtenProperties("").empty());
}

TEST(ServiceRunShown, SystemctlThatHangsIsEndedAtTheBound)
{
    char dir[] = "/tmp/lw-systemctl-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string fake = std::string(dir) + "/systemctl";
    std::ofstream(fake) << "#!/bin/sh\necho LoadState=loaded\nexec sleep 60\n";
    ASSERT_EQ(0, chmod(fake.c_str(), 0755));
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "/usr/bin:/bin";
    setenv("PATH", (std::string(dir) + ":" + saved).c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    ServiceRun::Unit unit;
    std::string why;
    const bool answered = ServiceRun::effectiveUnit("loggerwatch.service", 1, unit, why);
    const auto took = std::chrono::steady_clock::now() - start;
    setenv("PATH", saved.c_str(), 1);
    unlink(fake.c_str());
    rmdir(dir);
    EXPECT_FALSE(answered);
    EXPECT_EQ("systemctl show loggerwatch.service gave no answer: is systemd running?", why);
    // Killed at its bound, long before its own sleep would end.
    EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(CheckKeys, BrokenUnreadableAndUsable)
{
    char dir[] = "/tmp/check-keys-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string d = dir;
    bool usable = true;
    std::vector<StepResult> r = checkKeys(d, usable);
    ASSERT_EQ(1u, r.size());
    EXPECT_FALSE(usable);
    EXPECT_EQ(Verdict::Fail, r[0].verdict);
    EXPECT_EQ("no private key in " + d + " (id_ed25519, id_ecdsa or id_rsa): no logger can be logged into",
              r[0].reason);

    // A good key beside a corrupt one: the corrupt one fails with its file and why.
    ssh_key key = nullptr;
    ASSERT_EQ(SSH_OK, ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key));
    EXPECT_EQ(SSH_OK, ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, (d + "/id_rsa").c_str()));
    ssh_key_free(key);
    std::ofstream(d + "/id_ed25519") << "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n-----END OPENSSH PRIVATE KEY-----\n";
    r = checkKeys(d, usable);
    ASSERT_EQ(2u, r.size());
    EXPECT_TRUE(usable);
    EXPECT_EQ(Verdict::Fail, r[0].verdict);
    EXPECT_EQ("private key " + d + "/id_ed25519 cannot be parsed: it is no private key libssh reads, or it needs a "
              "passphrase, which the daemon cannot give",
              r[0].reason);
    EXPECT_EQ(Verdict::Pass, r[1].verdict);
    EXPECT_EQ("private key " + d + "/id_rsa (ssh-ed25519)", r[1].reason);

    // Unreadable: only an unprivileged user sees the permission at work.
    if (geteuid() != 0) {
        chmod((d + "/id_rsa").c_str(), 0);
        r = checkKeys(d, usable);
        EXPECT_FALSE(usable);
        EXPECT_EQ("private key " + d + "/id_rsa cannot be read: Permission denied", r[1].reason);
    }
    for (const char* f : {"/id_ed25519", "/id_rsa"}) unlink((d + f).c_str());
    rmdir(dir);
}

TEST(CheckWritten, UnknownKeysAndCutValues)
{
    const std::vector<KeyLine> lines = {
        {"a", "dealy", "60", 2},
        {"a", "delay", "30", 3},
        {"a", "phonenumbr", "+1", 4},
        {"a", "timeout", "5", 5},
        {"a", "password", "site#secret", 6},
        {"a", "mask", "/data/a#b/*.csv", 7},
        {"a", "email", "a@b ; the night shift", 8},  // a comment, written as one
        {"a", "smtp", "\"smtp://m:587#x\"", 9},      // quoted: whole
        {"b", "dealy", "1", 1},                      // another section's
        {"loggerwatch", "recoverymesages", "yes", 11},  // the site's keys are checkSite's
        {"loggerwatch", "password", "\"x\" ;pw", 12},
        {"loggerwatch", "password", "x;y", 13},
    };
    const std::vector<std::pair<Verdict, std::string>> expected = {
        {Verdict::Warn, "unknown key 'dealy' (did you mean 'delay'?): it is ignored"},
        {Verdict::Warn, "unknown key 'phonenumbr' (did you mean 'phoneNumber'?): it is ignored, so phoneNumber stays "
                        "empty"},
        {Verdict::Warn, "unknown key 'timeout': it is ignored (the keys of a logger's section: url, mask, delay, "
                        "phoneNumber, email, smtp, username, password)"},
        {Verdict::Warn, "password is cut at '#' (line 6): the INI reader takes '#' for the start of a comment, so the "
                        "daemon gets only what stands before it; write the password in quotes: password = \"...\""},
        {Verdict::Warn, "mask is cut at '#' (line 7): the INI reader takes '#' for the start of a comment, so the "
                        "daemon gets '/data/a'; write the value in quotes: mask = \"/data/a#b/*.csv\""},
    };
    std::vector<std::pair<Verdict, std::string>> got;
    for (const StepResult& r : checkWritten("a", lines)) {
        EXPECT_EQ("a", r.section);
        EXPECT_EQ("config", r.step);
        got.emplace_back(r.verdict, r.reason);
    }
    EXPECT_EQ(expected, got);
    const std::vector<StepResult> site = checkWritten("loggerwatch", lines);
    ASSERT_EQ(1u, site.size());
    EXPECT_EQ("site", site[0].step);
    EXPECT_NE(std::string::npos, site[0].reason.find("password is cut at ';' (line 13)")) << site[0].reason;
    EXPECT_EQ(std::string::npos, site[0].reason.find("x;y"));
}

TEST(CheckWritten, HeadersWithAColon)
{
    EXPECT_EQ("", colonSectionWords({}));
    EXPECT_EQ("[site:alpha] is no section: the INI reader ignores a section name with ':' (no watcher, its keys never "
              "read); rename it, e.g. [site-alpha]",
              colonSectionWords({"site:alpha"}));
    EXPECT_EQ("[a:b], [c:d] and [e:f:g] are no sections: the INI reader ignores a section name with ':' (no watcher, "
              "its keys never read); rename them, e.g. [a-b]",
              colonSectionWords({"a:b", "c:d", "e:f:g"}));
}

TEST(CheckOutput, TextAndJson)
{
    StepResult r{Verdict::Fail, "a\"b", "ssh.age", "say \"hi\" \\ \x01"};
    EXPECT_EQ("FAIL [a\"b] ssh.age: say \"hi\" \\ \x01\n", textLine(r, false));
    EXPECT_EQ("\033[31mFAIL\033[0m [a\"b] ssh.age: say \"hi\" \\ \x01\n", textLine(r, true));
    EXPECT_EQ("{\"verdict\":\"FAIL\",\"section\":\"a\\\"b\",\"step\":\"ssh.age\",\"reason\":\"say \\\"hi\\\" \\\\ \\u0001\"}\n",
              jsonLine(r));
    StepResult shared{Verdict::Warn, "", "internet", "x"};
    EXPECT_EQ("WARN internet: x\n", textLine(shared, false));
    EXPECT_EQ("{\"verdict\":\"WARN\",\"section\":null,\"step\":\"internet\",\"reason\":\"x\"}\n", jsonLine(shared));
}

}  // namespace

namespace {

// The mask step from what the listing gave, on every shell a logger has.
TEST(CheckMask, ListingAnswers)
{
    const std::string lead = "the files the mask *.dat matches could not be listed, for a reason the check cannot tell: ";
    struct Case {
        const char* output;
        const char* error;
        Verdict verdict;
        std::string reason;
    } cases[] = {
        {"3\ndata-2.dat\n", "", Verdict::Pass, "the mask *.dat matches 3 file(s) on the logger, the newest data-2.dat"},
        {"      2\r\nb.dat\r\n", "", Verdict::Pass, "the mask *.dat matches 2 file(s) on the logger, the newest b.dat"},
        {"0\n", "", Verdict::Warn, "the mask *.dat matches no file on the logger"},
        // GNU ls and busybox ls on a name that matches nothing, twice (both commands).
        {"0\n", "ls: cannot access '*.dat': No such file or directory\nls: cannot access '*.dat': No such file or "
                "directory\n", Verdict::Warn, "the mask *.dat matches no file on the logger"},
        {"0\n", "ls: *.dat: No such file or directory\n", Verdict::Warn, "the mask *.dat matches no file on the logger"},
        // Anything else is not the mask's fault, as far as the check can see.
        {"0\n", "rbash: line 1: /dev/null: restricted: cannot redirect output\n", Verdict::Warn,
         lead + "the logger said 'rbash: line 1: /dev/null: restricted: cannot redirect output'"},
        {"0\n", "ls: cannot open directory '.': Permission denied\n", Verdict::Warn,
         lead + "the logger said 'ls: cannot open directory '.': Permission denied'"},
        {"", "sh: ls: not found\n", Verdict::Warn, lead + "the listing answered '' and said 'sh: ls: not found'"},
        {"This account is restricted\n", "", Verdict::Warn, lead + "the listing answered 'This account is restricted'"},
        {"-1\n", "", Verdict::Warn, lead + "the listing answered '-1'"},
    };
    for (const Case& c : cases) {
        const StepResult r = maskStep("x", "*.dat", c.output, c.error);
        EXPECT_EQ("ssh.mask", r.step);
        EXPECT_EQ(c.verdict, r.verdict) << c.output << c.error;
        EXPECT_EQ(c.reason, r.reason);
    }
}

TEST(CheckCommandLine, OptionsAndRefusals)
{
    struct Case {
        std::vector<const char*> args;
        int status;  // -1: the check goes on
        std::string path, section;
        long silenceFor;
        bool send, json, status_, asService;
    } cases[] = {
        {{}, -1, DEFAULT_CONFIG, "", -1, false, false, false, false},
        {{"--send", "--json", "site.ini"}, -1, "site.ini", "", -1, true, true, false, false},
        {{"--silence", "alpha", "90m"}, -1, DEFAULT_CONFIG, "alpha", 5400, false, false, false, false},
        {{"--unsilence", "alpha", "x.ini"}, -1, "x.ini", "alpha", 0, false, false, false, false},
        {{"--status"}, -1, DEFAULT_CONFIG, "", -1, false, false, true, false},
        {{"--as-service", "--json"}, -1, DEFAULT_CONFIG, "", -1, false, true, false, true},
        {{"--help"}, 0, DEFAULT_CONFIG, "", -1, false, false, false, false},
        {{"--silence", "alpha", "8d"}, 2, DEFAULT_CONFIG, "alpha", Silence::TOO_LONG, false, false, false, false},
        {{"--silence", "alpha", "soon"}, 2, DEFAULT_CONFIG, "alpha", -1, false, false, false, false},
        {{"--silence", "alpha"}, 2, DEFAULT_CONFIG, "", -1, false, false, false, false},
        {{"--nope"}, 2, DEFAULT_CONFIG, "", -1, false, false, false, false},
        {{"a.ini", "b.ini"}, 2, "a.ini", "", -1, false, false, false, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("loggerwatch-check")};
        for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        CheckOptions o;
        const int status = parseOptions(static_cast<int>(argv.size()) - 1, argv.data(), o);
        const std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(c.status, status) << shown;
        EXPECT_EQ(c.path, o.path) << shown;
        EXPECT_EQ(c.section, o.silenceSection) << shown;
        if (c.status != 2 || c.silenceFor == Silence::TOO_LONG) {
            EXPECT_EQ(c.silenceFor, o.silenceFor) << shown;
        }
        EXPECT_EQ((std::vector<bool>{c.send, c.json, c.status_, c.asService}),
                  (std::vector<bool>{o.send, o.json, o.status, o.asService}))
            << shown;
    }
}

// Each account, recipient and number once, whatever the number of sections
// naming them; the site section's account last, the password cut named.
TEST(CheckSharedParts, AccountsAndNumbersOnce)
{
    auto section = [](const char* phone, const char* email, const char* smtp, const char* user) {
        SectionSettings s;
        s.url = "logger";
        s.phoneNumber = phone;
        s.email = email;
        s.smtp = smtp;
        s.username = user;
        s.password = "pw";
        return s;
    };
    const std::vector<SectionSettings> settings = {
        section("+41 79 1", "a@x", "smtp://m:587", "u1"), section("+41791", "b@x", "smtp://m:587", "u1"),
        section("", "a@x", "smtp://m:587", "u2"), section("0170 0000001", "c@x", "", ""),
        section("not one", "", "smtps://n:465", "u1")};
    SiteSettings site;
    site.emails = {"b@x", "d@x"};
    site.phoneNumbers = {"+41791", "+3312"};
    site.account = {"smtp://site:587", "s", "pw"};
    const std::vector<KeyLine> written = {{"e", "password", "p#w", 9}, {"loggerwatch", "password", "q;r", 3}};
    const std::vector<Account> accounts = mailAccounts(settings, {"a", "b", "c", "d", "e"}, site, written);
    ASSERT_EQ(4u, accounts.size());
    EXPECT_EQ("u1", accounts[0].username);
    EXPECT_EQ((std::vector<std::string>{"a@x", "b@x"}), accounts[0].recipients);
    EXPECT_EQ("u2", accounts[1].username);
    EXPECT_TRUE(accounts[1].recipients.empty());  // a@x already has its account
    EXPECT_EQ("smtps://n:465", accounts[2].smtp);
    EXPECT_TRUE(accounts[2].passwordCut);
    EXPECT_FALSE(accounts[0].passwordCut);
    EXPECT_EQ("smtp://site:587", accounts[3].smtp);
    EXPECT_EQ((std::vector<std::string>{"d@x"}), accounts[3].recipients);
    EXPECT_TRUE(accounts[3].passwordCut);
    EXPECT_EQ((std::vector<std::string>{"+41791", "01700000001", "+3312"}), smsNumbers(settings, site));
}

TEST(CheckFleet, EachWebhookOnceTheSitesFirst)
{
    auto section = [](const char* hook, const char* format) {
        SectionSettings s;
        s.url = "logger";
        s.webhook = hook;
        s.webhookFormat = format;
        return s;
    };
    const std::vector<SectionSettings> settings = {section(" https://h/a ", "text"), section("https://h/a", "json"),
                                                   section("ftp://h/b", ""), section("", ""),
                                                   section("http://s/site", "text"), section("http://h/c", "")};
    SiteSettings site;
    site.webhook = "http://s/site";
    const std::vector<Hook> hooks = siteHooks(settings, site);
    ASSERT_EQ(3u, hooks.size());
    EXPECT_EQ("http://s/site", hooks[0].url);
    EXPECT_FALSE(hooks[0].text);  // the site's own form, json
    EXPECT_EQ("https://h/a", hooks[1].url);
    EXPECT_TRUE(hooks[1].text);  // its first section's form
    EXPECT_EQ("http://h/c", hooks[2].url);
    EXPECT_TRUE(siteHooks({}, SiteSettings{}).empty());
}

TEST(CheckFleet, MetricsDirectoryAsTheServicesUser)
{
    char base[] = "/tmp/check-metrics-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(base));
    ASSERT_EQ(0, chmod(base, 0755));  // another user may reach what is inside
    const std::string b = base;
    ASSERT_EQ(0, mkdir((b + "/open").c_str(), 0755));
    ASSERT_EQ(0, mkdir((b + "/granted").c_str(), 0755));
    std::ofstream(b + "/file") << "x";
    const struct passwd* me = getpwuid(geteuid());
    ASSERT_NE(nullptr, me);
    const std::string self = me->pw_name;
    const bool root = geteuid() == 0;
    ASSERT_EQ(0, mkdir((b + "/ro").c_str(), 0755));
    // A read-only mount stands for the service's sandbox (the test runs in a mount namespace of its own).
    const bool mounted = root && mount("tmpfs", (b + "/ro").c_str(), "tmpfs", MS_RDONLY, "mode=0755") == 0;
    if (root) {
        ASSERT_EQ(0, chown((b + "/granted").c_str(), 65534, 65534));
    }
    const char* other = root ? getpwuid(65534)->pw_name : "";
    const std::string grant = "setfacl -m u:" + self + ":rwx ";
    struct Case {
        std::string file, user;
        Verdict verdict;
        std::string reason;
        bool needsRoot;
    } cases[] = {
        {b + "/open/lw.prom", self, Verdict::Pass, b + "/open can be written by " + self + ": " + b + "/open/lw.prom",
         false},
        {b + "/missing/lw.prom", self, Verdict::Fail,
         "the directory " + b + "/missing of metricsFile does not exist: no metrics are written (install "
         "prometheus-node-exporter or create it, then: " + grant + b + "/missing)",
         false},
        {b + "/file/lw.prom", self, Verdict::Fail,
         "the directory " + b + "/file of metricsFile is no directory: no metrics are written (install "
         "prometheus-node-exporter or create it, then: " + grant + b + "/file)",
         false},
        // As root the answer is the other user's own: root's directory is closed to it, its own is not.
        {b + "/open/lw.prom", other, Verdict::Fail,
         b + "/open cannot be written by " + other + ", the service's user: no metrics are written (setfacl -m u:" +
             other + ":rwx " + b + "/open)",
         true},
        {b + "/granted/lw.prom", other, Verdict::Pass,
         b + "/granted can be written by " + other + ": " + b + "/granted/lw.prom", true},
        {b + "/ro/lw.prom", self, Verdict::Fail,
         b + "/ro is read-only here (the service's sandbox): no metrics are written (systemctl edit loggerwatch: "
             "[Service] ReadWritePaths=" + b + "/ro)",
         true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && !root) continue;
        if (c.file.find("/ro/") != std::string::npos && !mounted) continue;
        const StepResult r = checkMetricsDirectory(c.file, c.user);
        EXPECT_EQ(c.verdict, r.verdict) << c.file << " " << c.user;
        EXPECT_EQ("metrics", r.step);
        EXPECT_EQ(c.reason, r.reason);
    }
    unlink((b + "/file").c_str());
    rmdir((b + "/open").c_str());
    rmdir((b + "/granted").c_str());
    if (mounted) umount((b + "/ro").c_str());
    rmdir((b + "/ro").c_str());
    rmdir(base);
}

}  // namespace

/*
 * Turns the settings of a configuration file into report steps, and looks at them from two sides:
 * the values as they were read, and the text as it was written. checkSection judges one section's
 * values, checkWritten the key lines of one section, and checkSite the site section through the
 * dictionary. They share no state and each returns its own list, so a caller can run them in
 * whatever order suits the report. A finding is added to the list and the checks go on, so that
 * one mistake does not hide the next.
 */
#include "CheckConfig.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EmailHandler.h"
#include "Site.h"
#include "SmsHandler.h"
#include "Text.h"

// The first line is a Pass with the settings whatever follows, so it does not mean that the
// section has no mistakes; a caller has to look at all the verdicts. A null rawDelay leaves the
// delay unjudged, and an empty rawMask can give no warning about quotes.
std::vector<StepResult> checkSection(const std::string& name, const SectionSettings& s, const char* rawDelay,
                                     const std::string& rawMask, bool siteAccount)
{
    std::vector<StepResult> out;
    out.push_back(step(Verdict::Pass, name, "config", settingsLine(s)));
    auto warn = [&](const std::string& why) { out.push_back(step(Verdict::Warn, name, "config", why)); };
    if (*s.url == '\0')
        out.push_back(step(Verdict::Fail, name, "config",
                           "url is empty: every section is a logger, and this one names none to watch (the daemon "
                           "tries it every 5 s and alarms it as unreachable); settings for the whole site go in [" +
                               std::string(SITE_SECTION) +
                               "], and each logger's section holds its own smtp, username and password"));
    if (*s.mask == '\0') warn("mask is empty: the age command lists the home directory instead of data files");
    const std::string mask = s.mask;
    // The comma is looked for from the brace onwards: "*.{csv,dat}" is warned about, while
    // "a,b{c}" and "{c}" are not.
    const std::string::size_type brace = mask.find('{');
    if (brace != std::string::npos && mask.find(',', brace) != std::string::npos)
        warn("mask " + cleanText(mask) + " holds braces: only a logger whose sh is bash expands them; busybox "
             "and dash loggers look for a file of that very name (no file matches)");
    // This has to look at the raw text, because the quotes are already gone from s.mask.
    if (rawMask.find_first_of("\"'") != std::string::npos)
        warn("mask is written with quotes (" + cleanText(rawMask) + "): the INI reader takes them away and keeps only "
             "the quoted part, so the logger gets " + cleanText(mask) + "; write it without quotes, a space as \\ ");
    if (!s.smtp.empty() && s.email.empty()) warn("email is empty although smtp is set: no alarm e-mail is sent, alarms go by SMS");
    // The settings table lists the SMTP keys for [loggerwatch] too, where
    // they serve only the addresses named there: no section inherits them.
    if (siteAccount && s.smtp.empty() && !s.email.empty())
        out.push_back(step(Verdict::Fail, name, "config",
                           "email is set but smtp is not, and the SMTP keys are in [" + std::string(SITE_SECTION) +
                               "], which serve only the addresses named there: each logger's section holds its own "
                               "account, so this section's alarm e-mails cannot be sent; put smtp, username and "
                               "password in [" + name + "]"));
    if (s.phoneNumber.empty()) warn("phoneNumber is empty: an alarm by SMS has no recipient");
    std::string usable;
    // Only the answer of parse_phone_number counts here; the number it writes to usable is not
    // read. A section without a url is left out, as it has already failed above. A filled
    // phoneNumber that does not parse fails here when there is no email, and again in the last
    // test below.
    if (*s.url != '\0' && s.email.empty() && !parse_phone_number(s.phoneNumber, usable))
        out.push_back(step(Verdict::Fail, name, "config",
                           "neither email nor a phoneNumber: no alarm of this section reaches anybody (the daemon "
                           "only says so in its log); give it an address or a number"));
    if (rawDelay != nullptr) {
        const std::string d = rawDelay;
        const bool digits = !d.empty() && d.find_first_not_of("0123456789") == std::string::npos;
        // "-5" and "1.5" are caught by their sign and point, "0" passes the digit test and is
        // caught by s.delay. The message tells the two uses of the value apart: a delay of 0 is
        // shown as 0 for the largest age but as a pause of 1 s, since the pause is never shown
        // below 1.
        if (!digits || s.delay <= 0)
            warn("delay '" + cleanText(d, 40) + "' is not a positive number: the watcher uses " +
                 std::to_string(s.delay) + " as the largest age and pauses " +
                 std::to_string(s.delay < 1 ? 1 : s.delay) + " s");
    }
    if (!s.smtp.empty()) {
        // At most one of the next three warnings is given, as each rules out those after it. The
        // test for a login before the @ is separate, so one URL can get a line from both.
        const SmtpUrl url = inspectSmtpUrl(s.smtp);
        if (url.usable == CURLE_UNSUPPORTED_PROTOCOL)
            warn("smtp URL has neither smtp:// nor smtps://: no alarm e-mail is ever tried");
        else if (url.usable != CURLE_OK)
            warn("smtp URL cannot be parsed (" + cleanText(url.problem) + "): no alarm e-mail is ever tried");
        else if (!url.schemeGiven)
            warn("smtp URL has no smtp:// or smtps:// scheme: smtp:// is assumed");
        // What the daemon sends to is the URL without its login.
        const std::string server = url.usable == CURLE_OK ? ", as smtp = " + cleanText(url.url) : "";
        // A login outranks login options: a URL with both gets the Fail alone. The server text at
        // the end is empty unless the URL could be parsed, so no half-read address is offered as
        // the one to write.
        if (url.credentials)
            out.push_back(step(Verdict::Fail, name, "config",
                               "smtp URL holds a login before its @, which the daemon takes out and never uses (it "
                               "logs in with username= and password= alone): put it in username/password and write "
                               "the URL without it" + server));
        else if (url.options)
            warn("smtp URL holds login options before its @, which the daemon takes out (libcurl never sees them "
                 "and picks the login method itself): write the URL without them" + server);
    }
    std::string number;
    // An empty number is passed over, as it already has its own warning above.
    if (!s.phoneNumber.empty() && !parse_phone_number(s.phoneNumber, number))
        out.push_back(step(Verdict::Fail, name, "config",
                           "phoneNumber '" + cleanText(s.phoneNumber, 40) +
                               "' is not a phone number (+ and digits): the daemon sends no SMS for this section"));
    return out;
}

// One line can give two warnings, one for its key and one for its value. Section names are
// compared exactly, and only the known key names are lowered before comparing, so the keys in
// lines have to arrive in lower case.
std::vector<StepResult> checkWritten(const std::string& section, const std::vector<KeyLine>& lines)
{
    std::vector<StepResult> out;
    const bool site = isSiteSection(section.c_str());
    const char* stepName = site ? "site" : "config";
    std::vector<std::string> known, listed;  // listed: the keys every section has, as the warning names them
    // Keys marked lineWhenSet count as known and can be suggested for a misspelt one; they are
    // only left out of the list that the warning prints.
    for (const SectionKey& k : sectionKeys()) {
        known.push_back(k.name);
        if (!k.lineWhenSet) listed.push_back(k.name);
    }
    auto inSection = [&](const std::string& key) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const KeyLine& l) { return l.section == section && l.key == key; });
    };
    for (const KeyLine& l : lines) {
        if (l.section != section) continue;
        const auto isKnown = [&](const std::string& k) { return lowered(k) == l.key; };
        // The site's keys are checkSite's, from the dictionary.
        if (!site && std::none_of(known.begin(), known.end(), isKnown)) {
            const std::string near = nearestName(l.key, known);
            std::string why = "unknown key '" + cleanText(l.key, 40) + "'";
            if (near.empty()) {
                why += ": it is ignored (the keys of a logger's section:";
                for (std::size_t n = 0; n < listed.size(); ++n) why += (n == 0 ? " " : ", ") + listed[n];
                why += ")";
            } else {
                why += " (did you mean '" + near + "'?): it is ignored";
                const SectionKey* k = sectionKey(near);
                // The default is named only if the right key is missing from the section. If
                // "dely" is taken for delay and the section holds delay as well, the written value
                // is in force and a word about the default would mislead.
                if (!inSection(lowered(near)))
                    why += std::string(", so ") + near +
                           (*k->byDefault == '\0' ? " stays empty" : std::string(" keeps its default ") + k->byDefault);
            }
            out.push_back(step(Verdict::Warn, section, stepName, why));
        }
        // A sign that runs into the value is no comment the writer meant;
        // on a password any cut is worth a word (the login would fail).
        const std::string::size_type cut = commentStart(l.written);
        if (cut == std::string::npos) continue;
        const bool password = l.key == "password";
        // A sign at the start or after a blank is taken for a comment that was meant: "a ;b"
        // passes silently, "a;b" is reported. For a password both are reported. The test for 0 has
        // to come first, as there is no character before position 0.
        if (!password && (cut == 0 || l.written[cut - 1] == ' ' || l.written[cut - 1] == '\t')) continue;
        const std::string sign(1, l.written[cut]);
        std::string why = l.key + " is cut at '" + sign + "' (line " + std::to_string(l.line) +
                          "): the INI reader takes '" + sign + "' for the start of a comment, so the daemon gets ";
        // The password itself is kept out of the report, while other values are shown as the
        // daemon gets them: "log#1" is cut at position 3 and shown as 'log'. In that other branch
        // cut is at least 1, because a sign at position 0 was skipped above, so cut - 1 cannot
        // wrap round.
        if (password)
            why += "only what stands before it; write the password in quotes: password = \"...\"";
        else
            why += "'" + cleanText(l.written.substr(0, l.written.find_last_not_of(" \t", cut - 1) + 1), 60) +
                   "'; write the value in quotes: " + l.key + " = \"" + cleanText(l.written, 60) + "\"";
        out.push_back(step(Verdict::Warn, section, stepName, why));
    }
    return out;
}

std::string colonSectionWords(const std::vector<std::string>& names)
{
    if (names.empty()) return "";
    std::string list, example;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Three names are joined as "[a:b], [c:d] and [e:f]".
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + ("[" + cleanText(names[i], 40) + "]");
    }
    example = cleanText(names[0], 40);
    // The suggested name comes from the first name alone, with each ':' replaced: "a:b:c" becomes
    // "a-b-c".
    std::replace(example.begin(), example.end(), ':', '-');
    const bool one = names.size() == 1;
    return list + (one ? " is no section" : " are no sections") +
           ": the INI reader ignores a section name with ':' (no watcher, its keys never read); rename " +
           (one ? "it" : "them") + ", e.g. [" + example + "]";
}

// An empty list means that the file has no site section, not that the settings are in order. The
// problems are found by the caller and only reported here.
std::vector<StepResult> checkSite(const dictionary* ini, const SiteSettings& site,
                                  const std::vector<std::string>& problems)
{
    std::vector<StepResult> out;
    bool present = false;
    for (int i = 0; i < iniparser_getnsec(ini); ++i) present = present || isSiteSection(iniparser_getsecname(ini, i));
    if (!present) return out;
    for (const std::string& p : problems) out.push_back(step(Verdict::Fail, SITE_SECTION, "site", p));
    std::vector<std::string> siteNames;
    for (const SiteKey& k : siteKeys()) siteNames.push_back(k.name);
    for (const std::string& key : unknownSiteKeys(ini)) {
        const std::string near = nearestName(key, siteNames);
        out.push_back(step(Verdict::Warn, SITE_SECTION, "site",
                           "no such key: '" + cleanText(key, 40) + "' is ignored " +
                               (near.empty() ? std::string("(a logger needs a section of its own)")
                                             : "(did you mean '" + near + "'?)")));
    }
    if (!site.emails.empty() && site.account.smtp.empty())
        out.push_back(step(Verdict::Warn, SITE_SECTION, "site",
                           "email is set but smtp is not: the first section's account sends to these addresses"));
    std::string line = std::string("recoveryMessages ") + (site.recoveryMessages ? "yes" : "no") +
                       ", powerInterval " + std::to_string(site.powerInterval) + " s, pathCheckInterval " +
                       (site.pathCheckInterval > 0 ? std::to_string(site.pathCheckInterval) + " s" : "off") +
                       ", heartbeat " +
                       (site.heartbeatUrl.empty() ? std::string("off")
                                                  : shownHeartbeatUrl(site.heartbeatUrl) + " every " +
                                                        std::to_string(site.heartbeatInterval) + " s");
    // Only problems hold back the Pass line. Unknown keys, or an email without smtp, leave it in
    // place after their warnings.
    if (problems.empty()) out.push_back(step(Verdict::Pass, SITE_SECTION, "site", line));
    return out;
}

/*
 * Moves logger settings between an INI dictionary, SectionSettings and text by walking one table
 * whose rows pair a key with the member it fills. readSection and settingText visit the row's
 * member pointer, so the member's type picks the conversion, and settingsLine builds on
 * settingText. dumpSettings walks the raw dictionary instead and asks the rows, the site table's
 * too, how a value may be shown.
 */
#include "Settings.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "EmailHandler.h"
#include "Site.h"
#include "Text.h"
#include "Webhook.h"

const std::vector<SectionKey>& sectionKeys()
{
    // Built at the first call and kept until the program ends, so the row pointers that sectionKey
    // returns stay valid. A row that sets lineWhenSet must write shown as well, hence the nullptr
    // in checkCommand's row.
    static const std::vector<SectionKey> keys = {
        {{"url", "", false, "host of the data logger as SSH knows it (user@host sets the user)"}, &SectionSettings::url},
        {{"mask", "", false, "shell pattern of the logger's data files, expanded by the logger's sh"},
         &SectionSettings::mask},
        {{"delay", "10", false, "seconds: the largest age of the newest data file, also the pause between two checks"},
         &SectionSettings::delay},
        {{"phoneNumber", "", false, "receives this logger's SMS alarms and the power-outage SMS"},
         &SectionSettings::phoneNumber},
        {{"email", "", false, "receives this logger's alarm e-mails"}, &SectionSettings::email},
        {{"smtp", "", false, "the SMTP server's URL, smtp:// (STARTTLS) or smtps://", shownSmtpUrl},
         &SectionSettings::smtp},
        {{"username", "", false, "the SMTP login, also the sender address"}, &SectionSettings::username},
        {{"password", "", true, "the SMTP password"}, &SectionSettings::password},
        {{"checkCommand", "", false,
          "a command run on the logger after the age check at each round: any exit status but 0, a signal or no "
          "end within 30 s is alarmed as a failed check",
          nullptr, true},
         &SectionSettings::checkCommand},
        // The path of a hook's URL is its secret.
        {{"webhook", "", false, "http:// or https:// URL this logger's alarms are posted to, beside the e-mail",
          shownWebhookUrl, true},
         &SectionSettings::webhook},
        {{"webhookFormat", "json", false, "json: one JSON object; text: the plain text with a Title header", nullptr,
          true},
         &SectionSettings::webhookFormat},
    };
    return keys;
}

const SectionKey* sectionKey(const std::string& name)
{
    const std::string wanted = lowered(name);
    for (const SectionKey& k : sectionKeys())
        if (lowered(k.name) == wanted) return &k;
    return nullptr;
}

namespace {

// The lookup key grows with the section name, so names of any length work.
std::string lookupKey(const char* section, const char* key)
{
    std::string k(section);
    k += ':';
    k += key;
    return k;
}

// A key of either table, the logger's first: both hold password and smtp alike.
const SettingKey* anyKey(const std::string& name)
{
    if (const SectionKey* k = sectionKey(name)) return k;
    // Unlike sectionKey, this compares name as it comes: dumpSettings passes names the INI reader
    // has already put in lower case, such as heartbeaturl.
    for (const SettingKey& k : siteKeys())
        if (lowered(k.name) == name) return &k;
    return nullptr;
}

}  // namespace

SectionSettings readSection(const dictionary* ini, int index)
{
    SectionSettings s;
    const char* name = iniparser_getsecname(ini, index);
    for (const SectionKey& k : sectionKeys()) {
        const std::string lookup = name == nullptr ? std::string() : lookupKey(name, k.name);
        std::visit(
            [&](auto field) {
                using T = std::decay_t<decltype(s.*field)>;
                // A missing key reads as if its default were written. A header
                // such as [north:delay] leaves an entry of that name without a
                // value: no key either, never a null handed on.
                const char* text = name ? iniparser_getstring(ini, lookup.c_str(), nullptr) : nullptr;
                if (text == nullptr) text = k.byDefault;
                if constexpr (std::is_same_v<T, int>) {
                    // Compares addresses, not texts: the same address means the key was missing,
                    // so "10" is parsed here. A written value has another address and goes through
                    // the INI library.
                    s.*field = text == k.byDefault ? static_cast<int>(std::strtol(k.byDefault, nullptr, 0))
                                                   : iniparser_getint(ini, lookup.c_str(), 0);
                } else {
                    // For url and mask this stores the address alone, so the dictionary must stay
                    // loaded while they are used. For a missing key it is the table's own literal.
                    s.*field = text;
                }
            },
            k.field);
    }
    if (name != nullptr) s.name = name;
    return s;
}

std::string settingText(const SectionKey& key, const SectionSettings& s)
{
    // Both branches return std::string because std::visit needs one result type for all
    // alternatives.
    return std::visit(
        [&](auto field) {
            using T = std::decay_t<decltype(s.*field)>;
            if constexpr (std::is_same_v<T, int>)
                return std::to_string(s.*field);
            else
                return std::string(s.*field);
        },
        key.field);
}

std::string settingsLine(const SectionSettings& s)
{
    std::string line;
    for (const SectionKey& k : sectionKeys()) {
        const std::string value = settingText(k, s);
        // Skipped before the separator is added, so no stray blank is left. webhookFormat=json
        // equals its default and is left out; webhookFormat=text is shown.
        if (k.lineWhenSet && (value.empty() || value == k.byDefault)) continue;
        line += (line.empty() ? "" : " ") + std::string(k.name) + "=";
        // An empty secret shows as empty: that it is missing is no secret.
        if (k.secret)
            line += value.empty() ? "" : PASSWORD_MASK;
        else
            line += cleanText(k.shown ? k.shown(value) : value);
    }
    return line;
}

void dumpSettings(const dictionary* ini, FILE* out)
{
    if (ini == nullptr || out == nullptr) return;
    // size counts the slots allocated, not the entries in use, so empty slots with a null key turn
    // up.
    for (ssize_t i = 0; i < ini->size; ++i) {
        const char* key = ini->key[i];
        if (key == nullptr) continue;
        const char* val = ini->val[i];
        // The last colon, since a section name may hold one itself: a:b:password must still be
        // found as password.
        const char* colon = std::strrchr(key, ':');
        const SettingKey* row = anyKey(colon ? colon + 1 : key);
        // Tested first, so that shown below is never handed a null. Here an empty secret is masked
        // like a set one, unlike in settingsLine.
        if (val == nullptr)
            std::fprintf(out, "[%s]=UNDEF\n", key);
        else if (row != nullptr && row->secret)
            std::fprintf(out, "[%s]=[%s]\n", key, PASSWORD_MASK);
        else if (row != nullptr && row->shown != nullptr)
            std::fprintf(out, "[%s]=[%s]\n", key, row->shown(val).c_str());
        else
            std::fprintf(out, "[%s]=[%s]\n", key, val);
    }
}

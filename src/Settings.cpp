#include "Settings.h"

#include <cstring>

#include "EmailHandler.h"
#include "Site.h"
#include "Text.h"

namespace {

// The lookup key grows with the section name, so names of any length work.
std::string lookupKey(const char* section, const char* key)
{
    std::string k(section);
    k += ':';
    k += key;
    return k;
}

const char* getString(const dictionary* ini, const char* section, const char* key)
{
    return iniparser_getstring(ini, lookupKey(section, key).c_str(), "");
}

bool isKey(const char* key, const char* wanted)
{
    const char* colon = std::strrchr(key, ':');
    const char* name = colon ? colon + 1 : key;
    return std::strcmp(name, wanted) == 0;
}

}  // namespace

SectionSettings readSection(const dictionary* ini, int index)
{
    SectionSettings s;
    const char* name = iniparser_getsecname(ini, index);
    if (name == nullptr) return s;
    s.name = name;
    s.url = getString(ini, name, "url");
    s.mask = getString(ini, name, "mask");
    s.delay = iniparser_getint(ini, lookupKey(name, "delay").c_str(), 10);
    s.phoneNumber = getString(ini, name, "phoneNumber");
    s.email = getString(ini, name, "email");
    s.smtp = getString(ini, name, "smtp");
    s.username = getString(ini, name, "username");
    s.password = getString(ini, name, "password");
    return s;
}

void dumpSettings(const dictionary* ini, FILE* out)
{
    if (ini == nullptr || out == nullptr) return;
    for (ssize_t i = 0; i < ini->size; ++i) {
        const char* key = ini->key[i];
        if (key == nullptr) continue;
        const char* val = ini->val[i];
        if (val == nullptr)
            std::fprintf(out, "[%s]=UNDEF\n", key);
        else if (isKey(key, "password"))
            std::fprintf(out, "[%s]=[%s]\n", key, PASSWORD_MASK);
        else if (isKey(key, "smtp"))
            std::fprintf(out, "[%s]=[%s]\n", key, shownSmtpUrl(val).c_str());
        else if (isKey(key, "heartbeaturl"))
            std::fprintf(out, "[%s]=[%s]\n", key, shownHeartbeatUrl(val).c_str());
        else
            std::fprintf(out, "[%s]=[%s]\n", key, val);
    }
}


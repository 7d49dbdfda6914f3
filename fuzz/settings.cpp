// Settings from any INI file: every section read, the site's settings read
// with their checks, and the dump that support is sent never shows a password.
#include <iniparser/iniparser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Settings.h"
#include "Site.h"
#include "Text.h"

// A header "[north:delay]" beside a section [north] leaves the dictionary a
// key "north:delay" without a value: readSection must take it for none.

namespace {

struct DictionaryDeleter {
    void operator()(dictionary* d) const { iniparser_freedict(d); }
};

// Whether the key (its part after the last ':') is a secret in some table.
bool secretKey(const char* key)
{
    const char* colon = std::strrchr(key, ':');
    const std::string name = lowered(colon ? colon + 1 : key);
    for (const SectionKey& k : sectionKeys())
        if (k.secret && lowered(k.name) == name) return true;
    for (const SiteKey& k : siteKeys())
        if (k.secret && lowered(k.name) == name) return true;
    return false;
}

std::string dump(const dictionary* ini)
{
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    if (out == nullptr) std::abort();
    dumpSettings(ini, out);
    std::fclose(out);
    std::string text(buffer, length);
    std::free(buffer);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const fuzz::TempFile file(std::string(reinterpret_cast<const char*>(data), size));
    // iniparser says what it cannot parse on standard error: not ours to check.
    std::unique_ptr<dictionary, DictionaryDeleter> ini(iniparser_load(file.path()));
    if (!ini) return 0;

    const int sections = iniparser_getnsec(ini.get());
    for (int i = 0; i <= sections; ++i) {
        const SectionSettings s = readSection(ini.get(), i);
        const std::string line = settingsLine(s);
        FUZZ_CHECK(fuzz::printable(line), "the settings line is printable");
        // The same settings without a password differ only by the mask.
        SectionSettings without = s;
        without.password.clear();
        const std::string bare = settingsLine(without);
        const std::string mask = s.password.empty() ? "" : PASSWORD_MASK;
        std::size_t same = 0;
        while (same < bare.size() && bare[same] == line[same]) ++same;
        FUZZ_CHECK(line.size() == bare.size() + mask.size() && line.compare(same, mask.size(), mask) == 0 &&
                       line.compare(same + mask.size(), std::string::npos, bare, same, std::string::npos) == 0,
                   "the settings line shows the password as its mask");
    }
    std::vector<std::string> problems;
    (void)readSiteSettings(ini.get(), problems);
    (void)unknownSiteKeys(ini.get());

    // One line per entry, in the dictionary's order; a secret's line is its mask.
    const std::string text = dump(ini.get());
    std::size_t pos = 0;
    for (ssize_t i = 0; i < ini->size; ++i) {
        const char* key = ini->key[i];
        if (key == nullptr) continue;
        const std::size_t end = text.find('\n', pos);
        FUZZ_CHECK(end != std::string::npos, "one dump line per entry");
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (ini->val[i] != nullptr && secretKey(key))
            FUZZ_CHECK(line == "[" + std::string(key) + "]=[" + PASSWORD_MASK + "]", "a password is dumped masked");
    }
    FUZZ_CHECK(pos == text.size(), "nothing after the entries");
    return 0;
}

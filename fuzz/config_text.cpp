// The configuration file read as text: any file the operator (or an editor
// gone wrong) leaves is read without a fault, and what comes back is the file's.
#include <string>
#include <vector>

#include "ConfigText.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const auto f = fuzz::fields(data, size, 3);
    const fuzz::TempFile file(f[0]);

    const std::vector<KeyLine> lines = keyLines(file.path());
    int lastLine = 0;
    for (const KeyLine& k : lines) {
        FUZZ_CHECK(k.line > lastLine, "key lines in file order");
        lastLine = k.line;
        FUZZ_CHECK(k.section.find('\n') == std::string::npos && k.key.find('\n') == std::string::npos,
                   "a name is on one line");
        const auto cut = commentStart(k.written);
        if (cut != std::string::npos)
            FUZZ_CHECK(cut < k.written.size() && (k.written[cut] == ';' || k.written[cut] == '#'),
                       "a comment starts at ';' or '#'");
        (void)rawSetting(lines, k.section.c_str(), k.key.c_str());
    }
    for (const std::string& name : colonSections(file.path()))
        FUZZ_CHECK(name.find(':') != std::string::npos, "a colon section holds a ':'");
    for (const auto& repeated : repeatedSections(file.path()))
        FUZZ_CHECK(repeated.second > 1, "a repeated section occurs more than once");

    const auto cut = commentStart(f[1]);
    if (cut != std::string::npos) FUZZ_CHECK(f[1][cut] == ';' || f[1][cut] == '#', "a comment starts at ';' or '#'");

    // The known names: the third field's lines, as a table of keys would be.
    std::vector<std::string> known;
    std::string name;
    for (char c : f[2] + "\n") {
        if (c != '\n') {
            name += c;
        } else if (!name.empty()) {
            known.push_back(name);
            name.clear();
        }
    }
    const std::string nearest = nearestName(f[1], known);
    if (!nearest.empty()) {
        bool found = false;
        for (const std::string& k : known) found = found || k == nearest;
        FUZZ_CHECK(found, "the nearest name is a known one");
    }
    return 0;
}

/*
 * Turns the configuration file into joined, trimmed lines that carry their section, and answers
 * questions about the text from them. readLines does the parsing; keyLines, repeatedSections and
 * colonSections each run it afresh on the path and filter its result, and rawSetting searches what
 * keyLines gives. commentStart and nearestName work on strings alone. No state is kept between
 * calls.
 */
#include "ConfigText.h"

#include <algorithm>
#include <cstddef>
#include <fstream>

#include "Text.h"

namespace {

// One line of the file as the INI dialect reads it.
struct Line {
    std::string section;  // lower case, of the header above (or of this header)
    bool header;
    std::string text;     // trimmed
    int number;
};

// Every line, with the section it belongs to: a header has '[' first and
// ']' last, its name up to the first ']'; a line ending in '\' goes on in
// the next one.
std::vector<Line> readLines(const char* path)
{
    std::vector<Line> out;
    // A file that cannot be opened fails the first getline, so the result is an empty list and no
    // error.
    std::ifstream in(path);
    std::string section, raw, text;
    int number = 0, first = 0;
    while (std::getline(in, raw)) {
        ++number;
        if (text.empty()) first = number;
        // Goes before the test for '\', which must see the last visible character even when a '\r'
        // or blanks follow it. On a blank line npos + 1 wraps to 0 and the whole line is erased.
        raw.erase(raw.find_last_not_of(" \t\r\n") + 1);
        if (!raw.empty() && raw.back() == '\\') {
            text += raw.substr(0, raw.size() - 1);
            continue;
        }
        text = trimmed(text + raw);
        const bool header = text.size() >= 2 && text.front() == '[' && text.back() == ']';
        if (header) section = lowered(trimmed(text.substr(1, text.find(']') - 1)));
        out.push_back({section, header, text, first});
        text.clear();
    }
    return out;
}

}  // namespace

std::vector<KeyLine> keyLines(const char* path)
{
    std::vector<KeyLine> out;
    for (const Line& l : readLines(path)) {
        if (l.header || l.text.empty() || l.text[0] == ';' || l.text[0] == '#') continue;
        // Only the first '=' separates, so "a=b=c" gives key "a" and value "b=c".
        const std::string::size_type eq = l.text.find('=');
        if (eq == std::string::npos) continue;
        out.push_back({l.section, lowered(trimmed(l.text.substr(0, eq))), trimmed(l.text.substr(eq + 1)), l.number});
    }
    return out;
}

std::string rawSetting(const char* path, const char* section, const char* key)
{
    // Reads the whole file on each call; for several lookups, call keyLines once and use the other
    // overload.
    return rawSetting(keyLines(path), section, key);
}

std::string rawSetting(const std::vector<KeyLine>& lines, const char* section, const char* key)
{
    std::string value;
    const std::string wanted = lowered(section), name = lowered(key);
    for (const KeyLine& k : lines)
        if (k.section == wanted && k.key == name) value = k.written;
    return value;
}

std::vector<std::pair<std::string, int>> repeatedSections(const char* path)
{
    std::vector<std::pair<std::string, int>> seen;
    for (const Line& l : readLines(path)) {
        if (!l.header || l.section.find(':') != std::string::npos) continue;  // a name with ':' is no section at all
        auto known = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == l.section; });
        if (known == seen.end())
            seen.emplace_back(l.section, 1);
        else
            ++known->second;
    }
    seen.erase(std::remove_if(seen.begin(), seen.end(), [](const auto& e) { return e.second < 2; }), seen.end());
    return seen;
}

std::vector<std::string> colonSections(const char* path)
{
    std::vector<std::string> out;
    for (const Line& l : readLines(path)) {
        if (!l.header || l.section.find(':') == std::string::npos) continue;
        // Cut from the text again because l.section is already lower case.
        const std::string name = trimmed(l.text.substr(1, l.text.find(']') - 1));
        if (std::none_of(out.begin(), out.end(), [&](const std::string& n) { return lowered(n) == lowered(name); }))
            out.push_back(name);
    }
    return out;
}

std::string::size_type commentStart(const std::string& written)
{
    if (!written.empty() && (written[0] == '"' || written[0] == '\'')) return std::string::npos;
    return written.find_first_of(";#");
}

std::string nearestName(const std::string& name, const std::vector<std::string>& known)
{
    const std::string a = lowered(name);
    const std::size_t limit = a.size() <= 4 ? 1 : 2;
    std::string best;
    // One above the limit, so only a distance within it can win; the strict comparison below keeps
    // the earlier of two equally near names.
    std::size_t bestDistance = limit + 1;
    for (const std::string& candidate : known) {
        const std::string b = lowered(candidate);
        // Edits between a and b, a swap of neighbours counting one (optimal string alignment).
        std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
        for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i)
            for (std::size_t j = 1; j <= b.size(); ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
                // "prot" against "port": at i = j = 3 the swap costs d[1][1] + 1 = 1, and the
                // matching 't' keeps it at 1, within the limit for four letters. As two
                // replacements it would cost 2 and be turned down.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        if (d[a.size()][b.size()] < bestDistance) {
            bestDistance = d[a.size()][b.size()];
            best = candidate;
        }
    }
    return best;
}

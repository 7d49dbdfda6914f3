// Outside text made printable, and words quoted for a POSIX shell: the
// quoted word, split as sh splits it, is the one word given.
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Text.h"

namespace {

// The words sh makes of a command line without expansions: blanks split,
// single quotes keep everything, a backslash outside quotes keeps the next
// byte, double quotes keep all but \" \\ \$ \` and a backslash-newline. A
// byte the shell would treat specially outside quotes (an operator, an
// expansion, a glob, a comment) makes the line unusable: false.
bool shellWords(const std::string& line, std::vector<std::string>& words)
{
    words.clear();
    std::string word;
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            const std::size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) return false;
            word += line.substr(i + 1, close - i - 1);
            i = close;
            inWord = true;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) return false;
            word += line[++i];
            inWord = true;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] == '$' || line[j] == '`') return false;
                if (line[j] == '\\' && j + 1 < line.size() && std::string("\"\\$`").find(line[j + 1]) != std::string::npos)
                    ++j;
                word += line[j];
            }
            if (j >= line.size()) return false;
            i = j;
            inWord = true;
        } else if (std::string("|&;<>()$`*?[]{}!").find(c) != std::string::npos ||
                   (!inWord && (c == '#' || c == '~'))) {
            // An operator, expansion or glob (bash's braces and '!' too), or
            // a comment or home directory at a word's start.
            return false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::size_t max = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string clean = cleanText(text, max);
    FUZZ_CHECK(fuzz::printable(clean), "clean text is printable");
    FUZZ_CHECK(clean.size() <= (max < 3 ? 3 : max), "clean text is cut to its bound");
    if (text.size() <= max && fuzz::printable(text)) FUZZ_CHECK(clean == text, "printable text that fits is kept");
    FUZZ_CHECK(cleanText(text).size() <= CLEAN_TEXT_MAX, "the default bound holds");

    // A NUL cannot be in an argument; the shell never sees one.
    if (text.find('\0') != std::string::npos) return 0;
    const std::string quoted = shellQuote(text);
    std::vector<std::string> words;
    FUZZ_CHECK(shellWords(quoted, words), "the quoted word has nothing the shell acts on");
    FUZZ_CHECK(words.size() == 1 && words[0] == text, "the shell reads back the one word given");
    std::vector<std::string> two;
    FUZZ_CHECK(shellWords(quoted + " " + quoted, two) && two.size() == 2 && two[0] == text && two[1] == text,
               "two quoted words stay two");
    return 0;
}

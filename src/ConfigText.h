// The configuration file read as text, for what the INI reader loses: the
// value as written (quotes, a cut at ';' or '#'), headers that are no
// section (a ':' in the name) or that occur twice, keys nobody reads.
#ifndef LOGGERWATCH_CONFIGTEXT_H
#define LOGGERWATCH_CONFIGTEXT_H

#include <string>
#include <utility>
#include <vector>

// One key line of the file (continued lines joined, as the reader joins
// them): the section above it and the key, both lower case as the reader
// folds them (section empty before the first header), the value as written
// (blanks around it removed, quotes and comment kept) and its line number.
struct KeyLine {
    std::string section;
    std::string key;
    std::string written;
    int line;
};
// Empty when the file cannot be read.
std::vector<KeyLine> keyLines(const char* path);

// The text after the '=' of the last line of key in section (both in any
// case), blanks around it removed, quotes and all; empty when none.
std::string rawSetting(const char* path, const char* section, const char* key);
// The same from lines keyLines already gave.
std::string rawSetting(const std::vector<KeyLine>& lines, const char* section, const char* key);

// The section headers that occur more than once in the file (in any case),
// lower case as the dictionary has them, in the order of their first
// occurrence, each with its count: iniparser merges them into one section.
std::vector<std::pair<std::string, int>> repeatedSections(const char* path);

// The names of the headers that hold a ':', as written and each once, in
// file order: the reader counts them as no section and nobody reads their keys.
std::vector<std::string> colonSections(const char* path);

// Where the reader cuts a value as written: the offset of the ';' or '#'
// that begins its trailing comment; npos for a quoted value or one without.
std::string::size_type commentStart(const std::string& written);

// The name in known nearest to name, case ignored: at most one edit away
// for names of up to four letters, two for longer ones (a swap of two
// neighbouring letters is one edit); empty when none is that near.
std::string nearestName(const std::string& name, const std::vector<std::string>& known);

#endif

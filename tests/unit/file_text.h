// A file's whole text, read and written, for tests.
#ifndef LOGGERWATCH_TESTS_FILE_TEXT_H
#define LOGGERWATCH_TESTS_FILE_TEXT_H

#include <fstream>
#include <sstream>
#include <string>

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void spit(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

#endif

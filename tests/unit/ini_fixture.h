// A configuration loaded from the text of a small INI fixture, freed with it.
#ifndef LOGGERWATCH_TESTS_INI_FIXTURE_H
#define LOGGERWATCH_TESTS_INI_FIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <iniparser/iniparser.h>

struct DictDeleter {
    void operator()(dictionary* d) const { iniparser_freedict(d); }
};
using Dict = std::unique_ptr<dictionary, DictDeleter>;

inline Dict load(const std::string& text)
{
    char path[] = "/tmp/lw-config-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::FILE* f = fdopen(fd, "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    Dict d(iniparser_load(path));
    std::remove(path);
    return d;
}

#endif

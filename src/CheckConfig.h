// The check's configuration steps: what the file's sections and values
// lead to, read as the daemon reads them.
#ifndef LOGGERWATCH_CHECKCONFIG_H
#define LOGGERWATCH_CHECKCONFIG_H

#include <string>
#include <vector>

#include <iniparser/iniparser.h>

#include "CheckReport.h"
#include "ConfigText.h"
#include "Settings.h"

// The configuration line of a section (values as the watcher gets them,
// password masked) and one warning per likely mistake.
// rawMask is the mask as written in the file (quotes included);
// siteAccount: [loggerwatch] holds smtp, username or password.
std::vector<StepResult> checkSection(const std::string& name, const SectionSettings& s, const char* rawDelay,
                                     const std::string& rawMask = "", bool siteAccount = false);

// What the text of one section shows that the dictionary hides (lines:
// every key line of the file): in a logger's section each unknown key, with
// the nearest known one and the default it leaves; in any section each value
// the reader cut at ';' or '#' (a password at any such sign, other values
// where the sign runs into the text), with the quoting that keeps it whole.
std::vector<StepResult> checkWritten(const std::string& section, const std::vector<KeyLine>& lines);

// The words for headers that are no section for a ':' in their name, with
// the fix; empty for none.
std::string colonSectionWords(const std::vector<std::string>& names);

// The site settings of [loggerwatch], when the file has that section: FAIL
// for each value that cannot be used (problems), WARN for unknown keys,
// else one PASS line with the settings in force.
struct SiteSettings;
std::vector<StepResult> checkSite(const dictionary* ini, const SiteSettings& site,
                                  const std::vector<std::string>& problems);

#endif

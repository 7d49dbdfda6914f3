// The check's fleet steps: each webhook proven as the daemon's way check
// proves it (with --send, a test event posted), and the metrics file's
// directory as the service's user finds it.
#ifndef LOGGERWATCH_CHECKFLEET_H
#define LOGGERWATCH_CHECKFLEET_H

#include <string>
#include <vector>

#include "CheckReport.h"
#include "Settings.h"

struct SiteSettings;

// A webhook as the check posts to it: its URL and the form of its first
// section (or the site's).
struct Hook {
    std::string url;
    bool text = false;
};

// The distinct usable webhooks: the site's first, then each section's.
std::vector<Hook> siteHooks(const std::vector<SectionSettings>& settings, const SiteSettings& site);

// One webhook: the way check's HEAD; with send, one test event posted.
std::vector<StepResult> checkWebhook(const Hook& hook, bool send);

// The metrics step for metricsFile as the account user would write it:
// its directory exists and user may create and rename files in it.
StepResult checkMetricsDirectory(const std::string& metricsFile, const std::string& user);

#endif

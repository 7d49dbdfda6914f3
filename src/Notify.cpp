/*
 * Words durations and times for messages, and maps kept way numbers.
 */
#include "Notify.h"

#include "Text.h"

Way keptWay(const std::string& number) { return number == "1" ? Way::Email : number == "2" ? Way::Sms : Way::None; }

std::string lastedText(long seconds)
{
    if (seconds < 0) seconds = 0;
    if (seconds < 120) return std::to_string(seconds) + " s";
    // Divisions cut, never round: 11100 s is 185 minutes, so 3 h 5 min; 119 s stays in seconds,
    // 120 s becomes 2 min.
    const long minutes = seconds / 60;
    if (minutes < 120) return std::to_string(minutes) + " min";
    const long hours = minutes / 60;
    if (hours < 48) return std::to_string(hours) + " h " + std::to_string(minutes % 60) + " min";
    return std::to_string(hours / 24) + " d " + std::to_string(hours % 24) + " h";
}

std::string clockText(long unixSeconds) { return localTimeText(unixSeconds, "%Y-%m-%d %H:%M"); }

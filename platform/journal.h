// The systemd journal: lines of the server's own with a priority of the server's
// choosing (never taken from the text), for a service whose output the journal
// collects without priority prefixes.
#pragma once

#include <string>

namespace ostrel {

// syslog priorities the server uses.
enum TJournalPriority : int { jpError = 3, jpWarning = 4, jpNotice = 5 };

// The message field of a line: CR dropped, so a CR LF line end of the log becomes LF
// and no line ends in CR.
std::string JournalText(const std::string& AText);
// Sends AText with APriority and, when ARun > 0, the field SS_RUN; 0 or -errno.
int JournalSend(TJournalPriority APriority, const std::string& AText, int ARun = 0);

}  // namespace ostrel

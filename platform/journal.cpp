/*
 * Sends the server's lines to the systemd journal, each first cleaned by JournalText, which
 * removes every CR and drops trailing LFs.
 */
#include "platform/journal.h"

#include <systemd/sd-journal.h>

namespace ostrel {

std::string JournalText(const std::string& AText) {
  std::string text;
  text.reserve(AText.size());
  for (char c : AText)
    if (c != '\r') text += c;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

int JournalSend(TJournalPriority APriority, const std::string& AText, int ARun) {
  const std::string text = JournalText(AText);
  // A run number of zero or below leaves the SS_RUN field out entirely.
  if (ARun > 0)
    return sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", static_cast<int>(APriority),
                           "SS_RUN=%i", ARun, nullptr);
  return sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", static_cast<int>(APriority),
                         nullptr);
}

}  // namespace ostrel

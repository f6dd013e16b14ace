// A command file's contents through the console: the first line taken as the reader
// takes it, split into words and dispatched to a table of commands (the "?" listing,
// commands with and without a format, one that fails) or to the line handler.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/command_file.h"
#include "console/console.h"
#include "console/console_text.h"
#include "foundation/exceptions.h"

namespace ostrel {
namespace {

void Setup() {
  static const bool ready = [] {
    RegisterHelpCommand();
    RegisterConsoleCommand("Echo", "Words back", [](const std::vector<std::string>& args) {
      std::string text;
      for (const std::string& word : args) text += word + "\r\n";
      return text;
    }, "[word ...]");
    RegisterConsoleCommand("log", "", [](const std::vector<std::string>& args) {
      return args.size() < 2 ? std::string("too few") : args[1];
    });
    RegisterConsoleCommand("fail", "Always fails", [](const std::vector<std::string>&) -> std::string {
      throw Exception("failed");
    });
    SetConsoleLineHandler([](const std::string& ALine) { return "unknown: " + ALine; });
    return true;
  }();
  (void)ready;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void CheckWords(const std::string& ALine, const std::vector<std::string>& AWords) {
  size_t total = 0;
  for (const std::string& word : AWords) {
    if (word.empty()) std::abort();
    // A blank inside a word only within quotes.
    char quote = 0;
    for (char c : word) {
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (IsBlank(c)) {
        std::abort();
      }
    }
    total += word.size();
  }
  if (total > ALine.size()) std::abort();
}

void CheckReply(const std::string& AReply) {
  if (!AReply.starts_with("> ")) std::abort();
  for (size_t pos = 0; (pos = AReply.find('\n', pos)) != std::string::npos; ++pos)
    if (AReply.compare(pos + 1, 2, "> ") != 0) std::abort();
}

}  // namespace
}  // namespace ostrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using namespace ostrel;
  Setup();
  const std::string_view data(reinterpret_cast<const char*>(AData), ASize);
  const std::string line = CommandFileLine(data, TCommandFile::kMaxLine);
  if (line.size() > TCommandFile::kMaxLine) std::abort();
  if (CleanText(line) != line) std::abort();  // taken lines are clean already
  CheckWords(line, SplitConsoleLine(line));
  // The raw bytes as well: a line typed into a terminal is cleaned the same way.
  const std::string raw(data);
  CheckWords(raw, SplitConsoleLine(raw));
  try {
    CheckReply(DispatchConsoleLine(line));
  } catch (const Exception&) {
    // The failing command: the reader drops that reply and goes on.
  }
  CheckReply(FormatConsoleReply(CleanText(data)));
  TextLength(line);
  LowerCase(line);
  return 0;
}

// The operator console of the process: coloured output, the process-wide table of
// named commands, the reader thread that takes lines from the command file (and from
// a terminal), and the dispatch of a line to its command with the reply printed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrel {

enum TConsoleColor : uint8_t {
  ccDefault = 0,
  ccGray = 1,
  ccDarkGray = 2,
  ccRed = 3,
  ccGreen = 4,
  ccDarkYellow = 5,
  ccYellow = 6,
  ccBlue = 7,
  ccMagenta = 8,
  ccCyan = 9,
  ccBlack = 10
};

// Gets the words of the line (word 0 is the command name); returns the reply, lines
// separated by a line break (CR LF or LF), possibly empty.
using TConsoleCommandHandler = std::function<std::string(const std::vector<std::string>& args)>;
// Answers a whole line whose first word names no command.
using TConsoleLineHandler = std::function<std::string(const std::string& ALine)>;
// May extend the text of the "?" listing.
using TConsoleHelpFooter = std::function<void(std::string& AText)>;

struct TCommand {
  std::string Descr;  // shown by "?"; an empty description is not listed
  std::string Fmt;    // shown after the name for "<command> ?"
  TConsoleCommandHandler Handler;
};

// Colours are ANSI sequences, used only when colour output is on and standard output
// is a terminal.
void ConsoleWriteLn(const std::string& AText, TConsoleColor AColor = ccDefault);
void ConsoleWrite(const std::string& AText, TConsoleColor AForeground = ccDefault,
                  TConsoleColor ABackground = ccDefault);

// Adds or replaces a command; the description's first letter is lowered.
void RegisterConsoleCommand(const std::string& AName, const std::string& ADescr,
                            TConsoleCommandHandler AHandler, const std::string& AFmt = "");
// Installs (or, with an empty handler, removes) the line handler; the first call with
// console input on starts the reader.
void SetConsoleLineHandler(TConsoleLineHandler AHandler);
void SetConsoleHelpFooter(TConsoleHelpFooter AFooter);

bool ConsoleColorOn();
bool ConsoleInputOn();

// Module lifecycle: reads the switches coff, coutcolor and cin, empties the table
// and defers the registration of "?"; finalisation tells the reader to stop, frees
// the table and drops the line handler.
void InitializeConsole();
void FinalizeConsole();
// Registers "?" (what the deferred initialisation runs).
void RegisterHelpCommand();

// --- the dispatcher's steps ---
// Words at blanks, tabs, CR and LF; a quoted run (single or double quotes, quotes
// kept) stays one word; empty words are dropped.
std::vector<std::string> SplitConsoleLine(const std::string& ALine);
// "> " before every line of AText, one final line break removed; lines are joined
// with LF.
std::string FormatConsoleReply(const std::string& AText);
// The formatted reply to ALine: the command it names, its format after "?", or the
// line handler's answer ("> " alone when there is no line handler). Errors propagate.
std::string DispatchConsoleLine(const std::string& ALine);
// One pass of the reader for ALine: under the console lock, when a line handler is
// installed and the line is not empty, prints the reply (errors swallowed); then
// prints an empty line.
void RunConsoleLine(const std::string& ALine);
// The reply of "?".
std::string ConsoleCommandList();

}  // namespace ostrel

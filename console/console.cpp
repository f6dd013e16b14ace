#include "console/console.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "console/command_file.h"
#include "console/console_text.h"
#include "foundation/command_line.h"
#include "foundation/map.h"
#include "foundation/process_info.h"
#include "foundation/root.h"
#include "foundation/threads.h"
#include "foundation/utils.h"
#include "logging/log.h"
#include "platform/process.h"
#include "platform/safe_files.h"

namespace ostrel {

namespace {

// --- output ---

// ANSI colour numbers standing for the console attributes of each colour.
constexpr const char* kForeground[] = {"", "37", "90", "91", "92", "33",
                                       "93", "94", "95", "96", "30"};
constexpr const char* kBackground[] = {"", "47", "100", "101", "102", "43",
                                       "103", "104", "105", "106", ""};

const char* Foreground(TConsoleColor AColor) {
  return AColor <= ccBlack ? kForeground[AColor] : "";
}
const char* Background(TConsoleColor AColor) {
  return AColor <= ccBlack ? kBackground[AColor] : "";
}

// The text wrapped in the colour's sequence and a reset.
std::string Colored(const std::string& AText, const char* AFore, const char* ABack) {
  std::string codes = AFore;
  if (*ABack) codes += (codes.empty() ? "" : ";") + std::string(ABack);
  if (codes.empty()) return AText;
  return "\033[" + codes + "m" + AText + "\033[0m";
}

// One write per call, so that lines of several threads do not mix inside a line.
void Emit(const std::string& AText) {
  std::fwrite(AText.data(), 1, AText.size(), stdout);
  // A closed output loses the text, nothing more; the next write tries again.
  if (std::fflush(stdout) != 0) std::clearerr(stdout);
}

// --- the typed-line inbox of the reader ---

// Lines typed into a terminal, and the reader's one-second pause, which a typed line
// or the order to stop ends early.
struct TTypedLines {
  std::mutex sync;
  std::condition_variable changed;
  std::deque<std::string> lines;
  bool broken = false;

  void Push(std::string ALine) {
    {
      std::lock_guard lock(sync);
      lines.push_back(std::move(ALine));
    }
    changed.notify_all();
  }
  void Break() {
    {
      std::lock_guard lock(sync);
      broken = true;
    }
    changed.notify_all();
  }
  // Waits up to AMs (INFINITE: without limit) for a typed line or the stop; false
  // when told to stop.
  bool Pause(uint32_t AMs) {
    std::unique_lock lock(sync);
    auto ready = [this] { return broken || !lines.empty(); };
    if (AMs == INFINITE) {
      changed.wait(lock, ready);
    } else {
      changed.wait_for(lock, std::chrono::milliseconds(AMs), ready);
    }
    return !broken;
  }
  bool Take(std::string& ALine) {
    std::lock_guard lock(sync);
    if (lines.empty()) return false;
    ALine = std::move(lines.front());
    lines.pop_front();
    return true;
  }
};

// Reads lines typed into the terminal until the end of input; blocks in the read,
// so it is never joined: it ends with the input or with the process.
class TConsoleInput : public ASelftitledThread {
 public:
  explicit TConsoleInput(std::shared_ptr<TTypedLines> ALines) : fLines(std::move(ALines)) {
    SetFreeOnTerminate(true);
    Start();
  }
  ~TConsoleInput() override { TerminateAndWait(); }

 protected:
  void Execute() override {
    std::string line;
    while (std::getline(std::cin, line)) fLines->Push(CleanText(line));
  }

 private:
  std::shared_ptr<TTypedLines> fLines;
};

}  // namespace

// --- the reader ---

class TConsole : public ASelftitledThread {
 public:
  explicit TConsole(TEvent& AWake);
  ~TConsole() override;
  // Removes the link at once (a reader stopped from its own thread, by "quit", never
  // reaches the end of its loop) and tells the loop to stop; the reader frees itself.
  void Stop();

 protected:
  void Execute() override;
  void DoTerminate() override;

 private:
  // The next line and whether it came from the command file; empty when told to stop.
  std::optional<std::pair<std::string, bool>> NextLine();
  static std::string NewCommandFilePath();

  TEvent& fWake;
  std::shared_ptr<TTypedLines> fcinBreak;
  std::string fcinFilePath;
  std::string fcinFileLink;
  bool fcinEnabled = true;  // this system always has the command file
  std::unique_ptr<TCommandFile> fFile;
  // Once stopped the reader touches the command file no more: the end of the run
  // removes the folder it lives in, and a file made again there would keep it.
  std::mutex fFileLock;
  bool fStopped = false;  // under fFileLock
};

TConsole::TConsole(TEvent& AWake) : fWake(AWake), fcinBreak(std::make_shared<TTypedLines>()) {
  SetFreeOnTerminate(true);
  const auto value = FindSwitchValue("fcinfile");
  if (value && !value->empty()) {
    try {
      std::error_code ec;
      const std::string path = std::filesystem::absolute(*value, ec).string();
      std::string problem;
      if (!ec && TCommandFile::Prepare(path, &problem)) fcinFilePath = path;
      if (!problem.empty()) TLog::Warn("Командный файл не используется: %s", {problem});
    } catch (...) {
    }
  }
  if (fcinFilePath.empty()) {
    fcinFilePath = NewCommandFilePath();
    if (value)
      TLog::Warn(BadSwitchValueText("fcinfile", *value, "файл, который можно создать",
                                    "временный командный файл"));
  }
  fcinFileLink = WorkDir() + "/@" + ExeBaseName() + "._stdin_";
  // A link in a folder others can write could be swapped for one of theirs.
  if (const std::string problem = PrepareConfiguredFolder(WorkDir(), kSharedFolderMode);
      !problem.empty()) {
    TLog::Warn("Ссылка на командный файл не создаётся: %s", {problem});
    fcinFileLink.clear();
  }
  fFile = std::make_unique<TCommandFile>(fcinFilePath, fcinFileLink);
  ConsoleWriteLn("_stdin_ = " + fcinFilePath);
  if (StdinIsTerminal()) new TConsoleInput(fcinBreak);
  Start();
}

TConsole::~TConsole() {
  TerminateAndWait();
  fFile->RemoveLink();
}

std::string TConsole::NewCommandFilePath() {
  std::string dir;
  try {
    dir = ProcessTempDir();
  } catch (const std::exception&) {
    dir = SystemTempDir() + "/";
  }
  return UniqueFileName("_stdin_", dir);
}

void TConsole::Stop() {
  {
    std::lock_guard<std::mutex> guard(fFileLock);
    fStopped = true;
  }
  fFile->RemoveLink();
  Terminate();
}

void TConsole::DoTerminate() { fFile->RemoveLink(); }

std::optional<std::pair<std::string, bool>> TConsole::NextLine() {
  std::string line;
  if (!fcinEnabled) {
    while (!fcinBreak->Take(line)) {
      if (!fcinBreak->Pause(INFINITE)) return std::nullopt;
    }
    return std::make_pair(line, false);
  }
  for (;;) {
    if (fcinBreak->Take(line)) return std::make_pair(line, false);
    // Further lines of a taken file follow at once.
    if (!fFile->Pending() && !fcinBreak->Pause(1000)) return std::nullopt;
    if (fcinBreak->Take(line)) return std::make_pair(line, false);
    std::lock_guard<std::mutex> guard(fFileLock);
    if (fStopped) return std::nullopt;
    switch (fFile->Look()) {
      case TCommandFile::cfUnchanged:
        break;
      case TCommandFile::cfMissing:
        fFile->Recreate();  // tried again after the next pause when it fails
        break;
      case TCommandFile::cfChanged:
        return std::make_pair(fFile->Take(), true);
    }
  }
}

void TConsole::Execute() {
  // Woken through a hook of this thread: the stopping caller is done with the object
  // before the loop can end and free it.
  TTerminateHook wake([this] {
    fcinBreak->Break();
    fWake.SetEvent();
  });
  while (!Terminated()) {
    fWake.WaitFor(INFINITE);
    if (Terminated()) break;
    auto next = NextLine();
    if (!next || Terminated()) break;
    auto& [line, fromFile] = *next;
    if (fromFile) {
      if (line.empty()) continue;
      ConsoleWriteLn("_stdin_> " + line);
    }
    RunConsoleLine(line);
  }
}

// --- process-wide state ---

namespace {

struct TConsoleState {
  std::atomic<bool> colorOn{true};
  std::atomic<bool> inputOn{true};
  TAsyncMap<std::string, TCommand> commands;
  std::recursive_mutex lock;  // the console lock: dispatch and handler changes
  std::mutex handlerSync;     // the handler and footer, also for finalisation
  TConsoleLineHandler lineHandler;
  TConsoleHelpFooter helpFooter;
  TEvent wake;
  // Never waited for: "quit" stops the reader from its own thread, and a reader may be
  // busy in a command while the process ends.
  TConsole* reader = nullptr;
};

// Never destroyed: the reader may still run while the process ends.
TConsoleState& State() {
  static TConsoleState* state = new TConsoleState;
  return *state;
}

TConsoleLineHandler LineHandler() {
  std::lock_guard lock(State().handlerSync);
  return State().lineHandler;
}

TConsoleHelpFooter HelpFooter() {
  std::lock_guard lock(State().handlerSync);
  return State().helpFooter;
}

bool ColorActive() { return State().colorOn && StdoutIsTerminal(); }

}  // namespace

void ConsoleWriteLn(const std::string& AText, TConsoleColor AColor) {
  Emit((ColorActive() ? Colored(AText, Foreground(AColor), "") : AText) + "\n");
}

void ConsoleWrite(const std::string& AText, TConsoleColor AForeground,
                  TConsoleColor ABackground) {
  Emit(ColorActive() ? Colored(AText, Foreground(AForeground), Background(ABackground)) : AText);
}

void RegisterConsoleCommand(const std::string& AName, const std::string& ADescr,
                            TConsoleCommandHandler AHandler, const std::string& AFmt) {
  State().commands.Put(AName, TCommand{LowerFirstChar(ADescr), AFmt, std::move(AHandler)});
}

void SetConsoleLineHandler(TConsoleLineHandler AHandler) {
  TConsoleState& s = State();
  if (!s.inputOn) return;
  std::lock_guard lock(s.lock);
  RunExclusive([&s] {
    if (!s.reader) s.reader = new TConsole(s.wake);
  });
  const bool installed = static_cast<bool>(AHandler);
  {
    std::lock_guard guard(s.handlerSync);
    s.lineHandler = std::move(AHandler);
  }
  if (installed) {
    s.wake.SetEvent();
  } else {
    s.wake.ResetEvent();
  }
}

void SetConsoleHelpFooter(TConsoleHelpFooter AFooter) {
  std::lock_guard lock(State().handlerSync);
  State().helpFooter = std::move(AFooter);
}

bool ConsoleColorOn() { return State().colorOn; }
bool ConsoleInputOn() { return State().inputOn; }

void InitializeConsole() {
  TConsoleState& s = State();
  // "coutcolor" and "cin" ask for what is on by default; only "coff" changes it.
  const bool off = FindSwitch("coff");
  s.colorOn = !off;
  s.inputOn = !off;
  s.commands.Clear();
  DeferInitialization("Ostrel.IO.Console", RegisterHelpCommand, 0);
}

void FinalizeConsole() {
  TConsoleState& s = State();
  // Not under the console lock: "quit" ends the process from inside a dispatch.
  TConsole* reader = nullptr;
  RunExclusive([&] { reader = std::exchange(s.reader, nullptr); });
  if (reader) reader->Stop();
  s.commands.Clear();
  std::lock_guard lock(s.handlerSync);
  s.lineHandler = nullptr;
}

void RegisterHelpCommand() {
  RegisterConsoleCommand("?", "", [](const std::vector<std::string>&) {
    return ConsoleCommandList();
  });
}

// --- dispatch ---

std::vector<std::string> SplitConsoleLine(const std::string& ALine) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  for (char c : ALine) {
    if (quote) {
      word += c;
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
      word += c;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string FormatConsoleReply(const std::string& AText) {
  std::string_view text = AText;
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  std::string out = "> ";
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\n' ? std::string_view("\n> ") : text.substr(i, 1);
  }
  return out;
}

std::string DispatchConsoleLine(const std::string& ALine) {
  const std::vector<std::string> words = SplitConsoleLine(ALine);
  TCommand command;
  if (!words.empty() && State().commands.GetIn(words[0], command)) {
    if (words.size() > 1 && words[1] == "?") return FormatConsoleReply(words[0] + " " + command.Fmt);
    return FormatConsoleReply(command.Handler ? command.Handler(words) : std::string());
  }
  const TConsoleLineHandler handler = LineHandler();
  return FormatConsoleReply(handler ? handler(ALine) : std::string());
}

void RunConsoleLine(const std::string& ALine) {
  {
    std::lock_guard lock(State().lock);
    if (!ALine.empty() && LineHandler()) {
      try {
        ConsoleWriteLn(DispatchConsoleLine(ALine));
      } catch (...) {  // the reply of this line is lost; the reader goes on
      }
    }
  }
  ConsoleWriteLn("");
}

std::string ConsoleCommandList() {
  std::string text;
  size_t longest = 1;
  State().commands.ForEach([&](const std::pair<const std::string, TCommand>& AEntry) {
    if (!AEntry.second.Descr.empty()) {
      text += AEntry.first + " - " + AEntry.second.Descr + "\r\n";
      longest = std::max(longest, TextLength(AEntry.first));
    }
    return true;
  });
  text.append(longest, '_');
  if (const TConsoleHelpFooter footer = HelpFooter()) footer(text);
  return text;
}

}  // namespace ostrel

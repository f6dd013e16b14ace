// The kernel side of the end-to-end benchmark: the server as a child process, the
// kernel as an in-process peer, per-event times taken right at the socket.
#include "bench/e2e/load_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "link/ansi_text.h"
#include "link/kernel_protocol.h"
#include "platform/process.h"

// The parent's environment, copied into the child's in Start with two entries replaced.
extern char** environ;

namespace ostrel {

namespace fs = std::filesystem;

// Fixed fields of the SCRIPT_EX notice that follows each event's script pieces; every event sends
// the same ones.
const TNoticeFields kLoadXdevFields = {
    {"Prev_Cust_State", "1"}, {"Prev_Cust_StateEx", "0"}, {"Curr_Cust_State", "3"},
    {"Curr_Cust_StateEx", "0"}, {"Prev_Hw_State", "1"},  {"Prev_Hw_StateEx", "0"},
    {"Prev_Hw_StateHw", "0"},  {"Curr_Hw_State", "1"},    {"Curr_Hw_StateEx", "0"},
    {"Curr_Hw_StateHw", "0"},  {"CustNum", "1001"},       {"ZoneNum", "1"}};

namespace {

// Event ids start here; fSentAt, fDoneAt and fStatus are indexed by id minus this value, one slot
// for every id ever sent.
constexpr int32_t kFirstId = 1000;
// Default bytes per script piece, and the piece size given to the simulator.
constexpr size_t kPieceSize = 1000;

// Returns an empty string when the file cannot be opened; it is used only for error text and for
// scanning logs.
std::string ReadAll(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Four bytes at APos decoded by DecodeFixed32; callers check the payload length first.
int32_t ReadInteger(const std::string& ABytes, size_t APos) {
  return static_cast<int32_t>(DecodeFixed32(ABytes.data() + APos));
}

// Script pieces and the SCRIPT_EX notice of one numbered event, as the kernel sends them.
std::string Xdev2Frames(int32_t AId, const std::string& AScript, size_t APieceSize) {
  // The id bytes go in front of the ANSI-converted script, the whole is compressed once, and the
  // compressed block is cut into pieces of one frame each.
  std::string frames;
  for (const std::string& piece :
       SplitPieces(CompressBlock(IntegerBytes(AId) + Utf8ToAnsi(AScript)), APieceSize))
    frames += EncodeFrame(kKivoXdev2Piece, piece);
  // The notice comes after the pieces in the same buffer, so a single SendRaw delivers the whole
  // event.
  frames += EncodeFrame(kKivoXmlNotice,
                        CompressBlock(Utf8ToAnsi(NoticeXml("SCRIPT_EX", kLoadXdevFields))));
  return frames;
}

double Micros(TClock::duration ADuration) {
  return std::chrono::duration<double, std::micro>(ADuration).count();
}

}  // namespace

// Each driver gets a private temporary folder with work, tmp, cfg and logs subfolders, all removed
// by the destructor.
TLoadDriver::TLoadDriver(TOptions AOptions) : fOptions(std::move(AOptions)) {
  std::string templ = (fs::temp_directory_path() / "ss_load_XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  fDir = templ;
  for (const char* sub : {"work", "tmp", "cfg", "logs"}) fs::create_directories(fDir / sub);
  fSim = std::make_unique<TKernelSim>(fPeer, kPieceSize);
  // Every frame from the server goes through OnFrame; the peer is started here so that Start can
  // write its port into the config.
  fPeer.SetOnFrame([this](const TPeerFrame& AFrame) { OnFrame(AFrame); });
  fPeer.Start();
}

// Ends the server first, then the peer. fStopping is set under the lock so the late answerer
// cannot miss the wake-up, and its thread is joined before the folder is removed.
TLoadDriver::~TLoadDriver() {
  if (fPid > 0) Stop(std::chrono::seconds(10));
  fPeer.Stop();
  {
    std::lock_guard lock(fSync);
    fStopping = true;
  }
  fChanged.notify_all();
  if (fLateAnswerer.joinable()) fLateAnswerer.join();
  std::error_code ec;
  fs::remove_all(fDir, ec);
}

void TLoadDriver::Start() {
  // Config written before the spawn: logs go to the private folder and the kernel connection
  // points at the peer's loopback port.
  std::ofstream(fDir / "cfg" / "ventar.ini")
      << "[LOGS]\nALL_LOGS_PATH=" << (fDir / "logs").string() << "\n"
      << "[KRN]\nKRN_SERVER=127.0.0.1\nKRN_PORT=" << fPeer.Port() << "\n"
      << "[SS\\1]\n{kernel}.RequestTimeout=" << fOptions.fRequestTimeout << "\n";
  std::vector<std::string> args = fOptions.fWrapper;
  // The server starts in its working folder: a relative path would no longer hold.
  args.push_back(fs::absolute(fOptions.fSsPath).string());
  args.push_back("-config:" + (fDir / "cfg").string());
  args.insert(args.end(), fOptions.fSsArgs.begin(), fOptions.fSsArgs.end());
  // The late-answer thread runs only when a delay is set; otherwise the simulator answers queries
  // as they arrive.
  if (fOptions.fAnswerDelay.count() > 0) fLateAnswerer = std::thread([this] { AnswerDueQueries(); });
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  // The inherited environment minus TMPDIR and SS_LOCK_DIR, which are replaced below with the
  // private tmp folder.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TMPDIR=", 0) != 0 && std::string_view(*e).rfind("SS_LOCK_DIR=", 0) != 0)
      env.emplace_back(*e);
  env.push_back("TMPDIR=" + (fDir / "tmp").string());
  env.push_back("SS_LOCK_DIR=" + (fDir / "tmp").string());  // an instance of its own
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child runs in the work folder with stdin from /dev/null, and both stdout and stderr in the
  // out file that WaitRegistered shows on failure.
  posix_spawn_file_actions_addchdir_np(&actions, (fDir / "work").c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = (fDir / "out").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawnp searches PATH for argv[0], which is the wrapper's first word when a wrapper is
  // given.
  const int rc = posix_spawnp(&fPid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fPid = -1;
    throw std::runtime_error("cannot start " + args[0]);
  }
  WaitRegistered();
}

void TLoadDriver::WaitRegistered() {
  // The server's register query comes first; without it within the start timeout, its output goes
  // into the error.
  if (!fPeer.WaitFrame(kKivoRegisterQuery, 0, fOptions.fStartTimeout))
    throw std::runtime_error("ss did not register; its output:\n" + ReadAll(fDir / "out"));
  // Events sent before the server took the kernel's reply would be dropped.
  const auto deadline = TClock::now() + fOptions.fStartTimeout;
  // Then every 20 ms it scans the logs for an app_ file containing "msghandler=", taken as the
  // sign that registration was accepted. Directory errors just end a scan, so a logs folder not
  // yet filled keeps the loop polling until the deadline.
  for (;;) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(fDir / "logs", ec), end; !ec && it != end;
         it.increment(ec))
      if (it->path().filename().string().starts_with("app_") &&
          ReadAll(it->path()).find("msghandler=") != std::string::npos)
        return;
    if (TClock::now() > deadline) throw std::runtime_error("ss registration not accepted");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Stop sends SIGTERM and polls every 20 ms. After ATimeout it sends SIGKILL, reaps the child and
// returns -1. Otherwise it returns the exit code, or -1 when a signal ended the server; it also
// returns -1 when no server is running.
int TLoadDriver::Stop(std::chrono::seconds ATimeout) {
  if (fPid <= 0) return -1;
  kill(fPid, SIGTERM);
  const auto deadline = TClock::now() + ATimeout;
  int status = 0;
  while (waitpid(fPid, &status, WNOHANG) != fPid) {
    if (TClock::now() > deadline) {
      kill(fPid, SIGKILL);
      waitpid(fPid, &status, 0);
      fPid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fPid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 when no server is running or its size cannot be read.
long TLoadDriver::RssKb() const {
  if (fPid <= 0) return 0;
  return static_cast<long>(ProcessResidentBytes(fPid).value_or(0) / 1024);
}

void TLoadDriver::SetState(uint16_t ACode, const std::string& ACustNum,
                           std::optional<int32_t> AValue) {
  fSim->SetState(ACode, ACustNum, AValue);
}

void TLoadDriver::OnFrame(const TPeerFrame& AFrame) {
  // A script-done payload is 8 bytes: id, then status. Only the first done of a known id is
  // recorded; unknown ids and repeats are ignored, so fDoneCount counts each event at most once.
  if (AFrame.fCode == kKivoScriptDone && AFrame.fPayload.size() == 8) {
    const int32_t id = ReadInteger(AFrame.fPayload, 0);
    {
      std::lock_guard lock(fSync);
      const int32_t index = id - kFirstId;
      if (index >= 0 && index < static_cast<int32_t>(fDoneAt.size()) &&
          fDoneAt[index] == TClock::time_point{}) {
        fDoneAt[index] = AFrame.fTime;
        fStatus[index] = ReadInteger(AFrame.fPayload, 4);
        ++fDoneCount;
      }
    }
    // Waiters in RunWindow, Collect and WaitDoneOf re-check their conditions on this notify.
    fChanged.notify_all();
    return;
  }
  if (AFrame.fCode == kKivoSendCommand) {
    // A script's report: numbers in the custnum of a command.
    std::stringstream list(ElementText(AnsiToUtf8(AFrame.fPayload), "custnum"));
    std::string item;
    std::lock_guard lock(fSync);
    while (std::getline(list, item, ','))
      if (!item.empty()) fReported.push_back(std::stod(item));
    return;
  }
  {
    std::lock_guard lock(fSync);
    // Every other frame code is counted, which WaitQueries relies on; the counts run from start-up
    // and include warm-up queries.
    ++fQueries[AFrame.fCode];
  }
  fChanged.notify_all();
  // State queries: the simulator answers them from its table.
  if (fOptions.fAnswerDelay.count() > 0 && !AnswerName(AFrame.fCode).empty())
    AnswerLate(AFrame);
  else
    fSim->OnFrame(AFrame);
}

void TLoadDriver::AnswerLate(const TPeerFrame& AFrame) {
  {
    std::lock_guard lock(fSync);
    // Each frame is queued at the back with its arrival time plus one fixed delay, so the due
    // times increase along the queue and the answerer only checks the front.
    fLate.emplace_back(AFrame.fTime + fOptions.fAnswerDelay, AFrame);
  }
  fChanged.notify_all();
}

// Sleeps while the queue is empty or its front is not yet due. The lock is dropped while the
// simulator answers, so OnFrame and SendOne are not held up by the reply.
void TLoadDriver::AnswerDueQueries() {
  std::unique_lock lock(fSync);
  while (!fStopping) {
    if (fLate.empty()) {
      fChanged.wait(lock);
      continue;
    }
    const TClock::time_point due = fLate.front().first;
    if (TClock::now() < due) {
      fChanged.wait_until(lock, due);
      continue;
    }
    const TPeerFrame frame = std::move(fLate.front().second);
    fLate.pop_front();
    lock.unlock();
    fSim->OnFrame(frame);
    lock.lock();
  }
}

// The id and its three slots are reserved under the lock, and the frames are built outside it. The
// send time is taken after building, so compression is not part of the measured latency. AWhole
// sets the piece size to the script's length plus 64.
int32_t TLoadDriver::SendOne(const std::string& AScript, bool AWhole) {
  int32_t id;
  {
    std::lock_guard lock(fSync);
    id = fNextId++;
    fSentAt.emplace_back();
    fDoneAt.emplace_back();
    fStatus.push_back(-1);
  }
  const std::string frames = Xdev2Frames(id, AScript, AWhole ? AScript.size() + 64 : kPieceSize);
  const TClock::time_point now = TClock::now();
  {
    std::lock_guard lock(fSync);
    fSentAt[id - kFirstId] = now;
  }
  // Throws when the peer cannot write to the server.
  if (!fPeer.SendRaw(frames)) throw std::runtime_error("no connection to ss");
  return id;
}

// AId must come from SendOne. Returns the done time, or nullopt if none arrived within ATimeout.
std::optional<TClock::time_point> TLoadDriver::WaitDoneOf(int32_t AId,
                                                          std::chrono::milliseconds ATimeout) {
  std::unique_lock lock(fSync);
  const size_t index = static_cast<size_t>(AId - kFirstId);
  if (!fChanged.wait_for(lock, ATimeout, [&] { return fDoneAt[index] != TClock::time_point{}; }))
    return std::nullopt;
  return fDoneAt[index];
}

bool TLoadDriver::WaitQueries(uint16_t ACode, size_t ACount, std::chrono::milliseconds ATimeout) {
  std::unique_lock lock(fSync);
  return fChanged.wait_for(lock, ATimeout, [&] { return fQueries[ACode] >= ACount; });
}

TLoadResult TLoadDriver::RunPaced(const std::string& AScript, int32_t ACount, double ARate,
                                  int32_t ABurst) {
  // Sends happen at absolute times start + period × (i / ABurst), so lateness does not accumulate
  // and groups of ABurst leave together; e.g. rate 100 and burst 4 send events 0–3 at 0 ms and 4–7
  // at 10 ms. It does not wait for completions before collecting.
  const auto period = std::chrono::duration<double>(1.0 / ARate);
  int32_t first = -1;
  const TClock::time_point start = TClock::now();
  for (int32_t i = 0; i < ACount; ++i) {
    std::this_thread::sleep_until(
        start + std::chrono::duration_cast<TClock::duration>(period * (i / std::max(1, ABurst))));
    const int32_t id = SendOne(AScript);
    if (i == 0) first = id;
  }
  return Collect(first, ACount, start);
}

TLoadResult TLoadDriver::RunWindow(const std::string& AScript, int32_t ACount, int32_t AInFlight,
                                   int32_t AEachCount, const std::function<void(int32_t)>& AEach) {
  // The done count at entry is kept so that events finished earlier do not count. Event i is sent
  // only while i minus the dones since entry is below AInFlight; e.g. with AInFlight 16, the
  // seventeenth send waits for one done.
  int32_t doneBefore;
  {
    std::lock_guard lock(fSync);
    doneBefore = fDoneCount;
  }
  int32_t first = -1, nextReport = AEachCount;
  const TClock::time_point start = TClock::now();
  for (int32_t i = 0; i < ACount; ++i) {
    int32_t done;
    {
      std::unique_lock lock(fSync);
      const bool room = fChanged.wait_for(lock, std::chrono::seconds(60), [&] {
        return i - (fDoneCount - doneBefore) < AInFlight;
      });
      if (!room) throw std::runtime_error("no script-done for 60 s");
      done = fDoneCount - doneBefore;
    }
    // AEach fires when the done count has reached the next multiple of AEachCount, at most once
    // per send, so several multiples passed together give one call; one last call follows Collect.
    if (AEach && AEachCount > 0 && done >= nextReport) {
      AEach(done);
      nextReport += AEachCount;
    }
    const int32_t id = SendOne(AScript);
    if (i == 0) first = id;
  }
  TLoadResult result = Collect(first, ACount, start);
  if (AEach && AEachCount > 0 && result.fDone >= nextReport) AEach(result.fDone);
  return result;
}

// Waits up to 60 s plus 10 ms per event for every done (e.g. 3000 events gives 90 s), then tallies
// whatever finished. Unfinished events are left out of fDone and the latencies, and fSeconds runs
// from the start to the last done.
TLoadResult TLoadDriver::Collect(int32_t AFirst, int32_t ACount, TClock::time_point AStart) {
  TLoadResult result;
  result.fSent = ACount;
  std::unique_lock lock(fSync);
  const size_t from = static_cast<size_t>(AFirst - kFirstId);
  auto finished = [&] {
    for (size_t i = from; i < from + static_cast<size_t>(ACount); ++i)
      if (fDoneAt[i] == TClock::time_point{}) return false;
    return true;
  };
  fChanged.wait_for(lock, std::chrono::seconds(60) + std::chrono::milliseconds(ACount * 10),
                    finished);
  TClock::time_point last = AStart;
  for (size_t i = from; i < from + static_cast<size_t>(ACount); ++i) {
    if (fDoneAt[i] == TClock::time_point{}) continue;
    ++result.fDone;
    result.fOk += fStatus[i] == 1 ? 1 : 0;
    result.fLatencyUs.push_back(Micros(fDoneAt[i] - fSentAt[i]));
    last = std::max(last, fDoneAt[i]);
  }
  result.fSeconds = std::chrono::duration<double>(last - AStart).count();
  return result;
}

// Returns a copy taken under the lock, since OnFrame may append at any time.
std::vector<double> TLoadDriver::ReportedNumbers() const {
  std::lock_guard lock(fSync);
  return fReported;
}

void TLoadDriver::ClearReported() {
  std::lock_guard lock(fSync);
  fReported.clear();
}

}  // namespace ostrel

// One script run: thread body, run steps, requests, log lines and end of run.
#include "script/py_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <shared_mutex>

#include "app/ventar_app.h"
#include "config/config.h"
#include "foundation/crash_report.h"
#include "foundation/root.h"
#include "link/kernel_protocol.h"
#include "link/kivo_client.h"
#include "platform/safe_files.h"
#include "script/py_dm.h"
#include "script/py_registry.h"
#include "script/script_call.h"
#include "script/script_counters.h"

namespace ostrel {

namespace {

struct TPreserve {
  std::shared_mutex fSync;
  std::string fFolder;
};

TPreserve& Preserve() {
  static TPreserve preserve;
  return preserve;
}

std::vector<std::string> SplitLines(const std::string& AText) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < AText.size(); ++i) {
    const char c = AText[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
      if (c == '\r' && i + 1 < AText.size() && AText[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

void IgnoreFailure(const std::exception&, const std::string&) {}

// The run is named in a crash report while its thread works for it.
class TCrashNote {
 public:
  TCrashNote(int32_t ARun, int32_t AScript) : fRun(ARun) { CrashNoteRunBegins(ARun, AScript); }
  ~TCrashNote() { CrashNoteRunEnds(fRun); }
  TCrashNote(const TCrashNote&) = delete;
  TCrashNote& operator=(const TCrashNote&) = delete;

 private:
  int32_t fRun;
};

}  // namespace

std::string PreserveFolder() {
  std::shared_lock lock(Preserve().fSync);
  return Preserve().fFolder;
}

void SetPreserveFolder(const std::string& AFolder) {
  std::unique_lock lock(Preserve().fSync);
  Preserve().fFolder = AFolder;
}

// --- construction and destruction ---

APyThread::APyThread(IKivoMsgSender* Sender, std::unique_ptr<TParamStrList> Params,
                     std::string Script, int32_t ScriptId)
    : fStopwatch(std::chrono::steady_clock::now()),
      fTimestampCreate(Now()),
      fSender(Sender ? Sender->GetRemoteAddr() : std::string()),
      fScript(std::move(Script)),
      fScriptId(ScriptId),
      fPyThreadId(RunCounter().IncAndGet()),
      fParams(std::move(Params)),
      fNote(fPyThreadId) {
  SetFreeOnTerminate(true);
}

void APyThread::Queue() {
  LogAction("!!!", "Create", "", llDebug);
  const std::string kind = ScriptKind() == "xdev" ? "XDEV" : "Contact ID";
  fNote.Queued(fScriptId >= 0 ? kind + "[" + std::to_string(fScriptId) + "]" : kind);
  if (!PyThreadQueue().Add(this)) {
    // A stopped queue refuses runs: such a run ends without starting, and the thread
    // that handed it on must not wait for the kernel.
    SendDone(dsReserved);
    delete this;
  }
}

APyThread::~APyThread() {
  TerminateAndWait();
  // A failing log must not end the process from a destructor.
  try {
    fNote.Ended(fStatus.load() == ptsError);
    SendDone(dsWait);
    LogAction("xxx", "Destroy", "", llDebug);
  } catch (...) {
  }
}

bool APyThread::SendDone(TDoneSend AHow) {
  if (fScriptId < 0 || fDoneSent.exchange(true)) return true;
  TKivoMsg msg;
  msg.New(kKivoScriptDone, 8, true);
  msg.PutInteger(fScriptId);
  msg.PutInteger(static_cast<int32_t>(fStatus.load()));
  bool sent = false;
  try {
    switch (AHow) {
      case dsIfRoom: sent = SendToKernel(msg, false); break;
      case dsReserved: sent = SendToKernelReserved(msg); break;
      // A run stopped at its time limit gives up waiting for room at once; its end
      // report, small and the kernel's only word of the end, takes the reserve.
      case dsWait: sent = SendWaiting(msg) || SendToKernelReserved(msg); break;
    }
  } catch (const std::exception&) {
  }
  if (!sent && AHow == dsIfRoom) {
    fDoneSent = false;  // for the waiting attempt
    return false;
  }
  const int status = static_cast<int>(fStatus.load());
  LogAction(sent ? "<<<" : "<x<", "Done", std::to_string(status), llRelease);
  // The report is not sent again; the kernel learns nothing of this run's end.
  if (!sent)
    TLog::Warn("py: отчёт о завершении сценария %d (сценарий #%d, статус %d) не передан Ядру "
               "(всего не передано: %d)",
               {fScriptId, fPyThreadId, status, LostDoneCounter().IncAndGet()});
  return true;
}

// --- log lines ---

std::string APyThread::Elapsed() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - fStopwatch)
                      .count();
  const uint32_t value = static_cast<uint32_t>(ms);
  if (value == 0xFFFFFFFFu) return "INFINITE";
  char text[48];
  std::snprintf(text, sizeof text, "%.2u:%.2u:%.2u:::%.3u", value / 3600000u,
                value / 60000u % 60u, value / 1000u % 60u, value % 1000u);
  return text;
}

std::string APyThread::LogPrefix() const {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "py@%.10X#%d +", ThreadID(), fPyThreadId);
  return prefix + Elapsed();
}

void APyThread::LogInfo(const std::string& AText, const TFormatData& AArgs, TLogLevel ALevel) {
  if (!TLog::IsLevel(ALevel)) return;
  TLog::Info(LogPrefix() + " " + (AArgs.empty() ? AText : Format(AText, AArgs)), ALevel);
}

void APyThread::LogWarning(const std::string& AText) { TLog::Warn(LogPrefix() + " " + AText); }

void APyThread::LogError(const std::exception& E, const std::string& AMethod) {
  TLog::Err(LogPrefix() + " " + ClassNameOf(E) + " on " + AMethod + ": " + E.what());
}

void APyThread::LogAction(const std::string& ATag, const std::string& AAction,
                          const std::string& AData, TLogLevel ALevel) {
  if (!AData.empty())
    LogInfo("%s %s.%s: %s", {ATag, ClassName(), AAction, AData}, ALevel);
  else
    LogInfo("%s %s.%s", {ATag, ClassName(), AAction}, ALevel);
}

// --- the thread and the run ---

void APyThread::SignalGate() {
  if (fGateSignalled) return;
  fGateSignalled = true;
  PyThreadQueue().Gate().SetEvent();
}

void APyThread::Execute() {
  const TCrashNote note(fPyThreadId, fScriptId);
  fNote.Starting();
  try {
    TPyDM* dm = TPyDM::Instance();
    const std::string name = "#" + std::to_string(fPyThreadId);
    if (dm && fParked)
      dm->RunInPreparedInterpreter(*fParked, [this] { RunInInterpreter(); }, name);
    else if (dm && !dm->RunInNewInterpreter([this] { RunInInterpreter(); }, name))
      TLog::Err("py: не удалось создать субинтерпретатор для сценария " + name, "Execute");
  } catch (const std::exception& E) {
    TLog::Err(E, "Execute");
  }
  // Without a sub-interpreter the run never reached its first step: open the gate
  // here, so later runs are not held up for ever.
  SignalGate();
}

void APyThread::RunOnPreparedThread(TPyParked* AParked) {
  fParked = AParked;
  RunOnCallingThread();
}

void APyThread::RunInInterpreter() {
  SignalGate();
  const TRunActive active(fNote);
  if (fScript.empty()) return;
  TPyDM& dm = *TPyDM::Instance();
  fTimestampStart = Now();
  GuardStep([this] { LogAction("-!-", "Start", "", llRelease); }, IgnoreFailure, "Start");
  const uint32_t tid = ThreadID();
  try {
    // A prepared interpreter got its module when it was made.
    if (!fParked) dm.PyModuleVentarInitialization();
  } catch (const std::exception& E) {
    fStatus = ptsError;
    TLog::Err(E, "LoadPyScript");
  }
  PyThreadMap().Put(tid, this);
  try {
    try {
      if (!PreserveFolder().empty()) PreserveScript();
      std::string params = fParams ? fParams->Text("\r\n") : std::string();
      if (params.size() >= 2) params.resize(params.size() - 2);
      LogAction("---", "Params", "\r\n" + params, llRelease);
      dm.ExecMain(fScript);
    } catch (const std::exception& E) {
      fStatus = ptsError;
      LogError(E, "LoadPyScript");
    }
    if (Terminated()) {
      PyThreadMap().Remove(tid);
      return;
    }
    try {
      RunScriptEntry(dm);
    } catch (const std::exception& E) {
      fNote.Failed();
      LogError(E, "ExecutePyScript");
    }
  } catch (...) {
    PyThreadMap().Remove(tid);
    throw;
  }
  PyThreadMap().Remove(tid);
  LogAction("-!-", "End", "", llRelease);
  // The script's work is over: threads it left behind do not hold back its end. A
  // link with room takes the report at once, without handing the lock to another run
  // in between; a kernel that reads nothing may keep the send waiting: not with the lock.
  if (!SendDone(dsIfRoom)) dm.Unlocked([this] { SendDone(dsWait); });
}

void APyThread::DoTerminate() {
  // The termination notice runs on the main thread; the run waits for it.
  RunOnMainThread([this] { LogAction("x!x", "Terminate", "", llDebug); }, true);
}

void APyThread::PreserveScript() {
  const std::string path = PreserveFolder() + "ss_" + ScriptKind() +
                           FormatDateTime("yyyymmdd_hhnnss", fTimestampStart) + ".py";
  const std::string refused = PrepareConfiguredFolder(
      PreserveFolder(), std::filesystem::path(path).parent_path().string(), kSharedFolderMode);
  if (!refused.empty()) {
    TLog::Warn("Не удалось сохранить код сценария: %s (%s)", {path, refused});
    return;
  }
  try {
    std::vector<std::string> lines = {
        "# " + (fTimestampCreate == 0 ? std::string("-")
                                      : FormatDateTime("dd.mm.yyyy hh:nn:ss", fTimestampCreate)),
        "# " + VentarApp::Info(true),
        "# " + TPyDM::Instance()->EngineInfo(),
        "# " + fSender,
        "###",
        ""};
    for (auto& line : SplitLines(fScript)) lines.push_back(std::move(line));
    std::string text, problem;
    for (const auto& line : lines) text += line + "\r\n";
    const int fd = OpenFileForWrite(AT_FDCWD, path, TOpenWrite::kNewOrExisting, O_TRUNC,
                                    kSharedFileMode, &problem);
    const bool written =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    if (!written) throw EOSError("Не удалось записать " + (problem.empty() ? path : problem));
    LogAction("---", "SaveScript", path, llRelease);
  } catch (const std::exception& E) {
    TLog::Err(E, "SaveScript");
    TLog::Warn("Не удалось сохранить код сценария: %s", {path});
  }
}

// --- requests ---

void APyThread::WaitUnlocked(const std::function<void()>& AWait) {
  if (fCall)
    fCall->Unlocked(AWait);
  else
    AWait();
}

// A run past its time limit stops waiting for room: only the kernel would end the wait.
bool APyThread::SendWaiting(TKivoMsg& AMsg) {
  fNote.Sending();
  const bool sent = SendToKernelUnless(AMsg, [] { return RunInterrupted(); });
  fNote.Resumed();
  return sent;
}

// A link with room takes the request at once; only a full one (a kernel that reads
// slowly or not at all) makes the run wait, without the locks of its call.
bool APyThread::SendRequest(TKivoMsg& AMsg) {
  if (SendToKernel(AMsg, false)) return true;
  bool sent = false;
  WaitUnlocked([&] { sent = SendWaiting(AMsg); });
  return sent;
}

bool APyThread::PostRequest(uint16_t ACode, const std::string& AAction, const std::string& AText) {
  TKivoMsg msg(ACode, AText);
  bool sent = false;
  try {
    sent = SendRequest(msg);
  } catch (const std::exception&) {
    sent = false;
  }
  LogAction(sent ? "<<<" : "<x<", AAction, AText, llRelease);
  if (sent) CountCallSent(ACode);
  if (!sent)
    TLog::Err(Format(RunInterrupted() ? "py: запрос %s сценария #%d не передан Ядру: сценарий "
                                        "прерван по пределу времени при ожидании отправки"
                                      : "py: запрос %s сценария #%d не передан Ядру",
                     {AAction, fPyThreadId}),
              "PostRequest");
  return sent;
}

namespace {

// A state read's waiter in the registry for as long as the read lasts: out again on
// every way out, so that no reply can reach it once its frame has gone.
class TRegisteredWaiter {
 public:
  TRegisteredWaiter(int32_t ARequestId, TSimpleJdun<int32_t>& AWaiter)
      : fRequestId(ARequestId), fWaiter(&AWaiter) {
    KernelRequestMap().Put(fRequestId, fWaiter);
  }
  ~TRegisteredWaiter() {
    KernelRequestMap().RemoveBy(fRequestId, [this](TSimpleJdun<int32_t>* const& AValue) {
      return AValue == fWaiter;
    });
  }
  TRegisteredWaiter(const TRegisteredWaiter&) = delete;
  TRegisteredWaiter& operator=(const TRegisteredWaiter&) = delete;

 private:
  int32_t fRequestId;
  TSimpleJdun<int32_t>* fWaiter;
};

}  // namespace

bool APyThread::QueryKernel(uint16_t ACode, const std::string& AAction, const std::string& AText,
                            int32_t ARequestId, int32_t& AValue) {
  if (PyThreadRegistriesClosing()) return false;
  TSimpleJdun<int32_t> waiter;
  // Registered before the send: a reply without a waiter is dropped.
  const TRegisteredWaiter registered(ARequestId, waiter);
  if (!PostRequest(ACode, AAction, AText)) return false;
  const std::string req = "REQ#" + std::to_string(ARequestId);
  LogAction("-?-", "WaitData", req, llRelease);
  int32_t value = 0;
  bool got = false;
  fNote.Waiting(ARequestId);
  CountReadWaits();
  WaitUnlocked([&] { got = waiter.GetData(KernelRequestTimeoutMs(), value); });
  CountReadEnds(got, waiter.WaitCancelled());
  fNote.Resumed();
  if (got) {
    AValue = value;
    LogAction("-?-", "RecdData", req, llRelease);
  } else {
    LogAction("-?-", "WaitTimeout", req, llRelease);
  }
  return got;
}

int32_t APyThread::ReadState(uint16_t ACode, const std::string& AAction,
                             const std::string& ACustNum) {
  const int32_t request = RequestCounter().IncAndGet();
  const std::string text =
      RequestElement("CustNum", ACustNum) + RequestElement("ThreadPointer", request);
  int32_t value = kNoReplyValue;
  if (!QueryKernel(ACode, AAction, text, request, value)) return kNoReplyValue;
  return value;
}

int32_t APyThread::GetStateByCustNum(const std::string& ACustNum) {
  return ReadState(kKivoGetStateByCustNum, "GetStateByCustNum", ACustNum);
}
int32_t APyThread::GetExtStateByCustNum(const std::string& ACustNum) {
  return ReadState(kKivoGetExtStateByCustNum, "GetExtStateByCustNum", ACustNum);
}
int32_t APyThread::GetHwStateByCustNum(const std::string& ACustNum) {
  return ReadState(kKivoGetHwStateByCustNum, "GetHwStateByCustNum", ACustNum);
}
int32_t APyThread::GetHwExtStateByCustNum(const std::string& ACustNum) {
  return ReadState(kKivoGetHwExtStateByCustNum, "GetHwExtStateByCustNum", ACustNum);
}
int32_t APyThread::GetHwValueByCustNum(const std::string& ACustNum) {
  return ReadState(kKivoGetHwValueByCustNum, "GetHwValueByCustNum", ACustNum);
}

void APyThread::SendCommand(const std::string& CustNum, int32_t Command, int32_t IntParam1) {
  PostRequest(kKivoSendCommand, "SendCommand",
              RequestElement("command", Command) + RequestElement("custnum", CustNum) +
                  RequestElement("intParam1", IntParam1));
}
void APyThread::SendSkdCommand(const std::string& CustNum, int32_t Cmd) {
  PostRequest(kKivoSendSkdCommand, "SendSkdCommand",
              RequestElement("CustNum", CustNum) + RequestElement("Cmd", Cmd));
}
void APyThread::SetExecState(const std::string& CustNum, int32_t IntParam1, int32_t IntParam2,
                             int32_t IntParam3) {
  PostRequest(kKivoSetExecState, "SetExecState",
              RequestElement("ID_OBG", CustNum) + RequestElement("EXT_NUM", IntParam1) +
                  RequestElement("EXT_ON_TIME", IntParam2) +
                  RequestElement("EXT_OFF_TIME", IntParam3));
}
void APyThread::ShowAssignedCameras(const std::string& CustNum) {
  PostRequest(kKivoShowAssignedCameras, "ShowAssignedCameras",
              RequestElement("CUSTNUM", CustNum));
}
void APyThread::ShowCameraByIp(const std::string& IP, int32_t Num) {
  PostRequest(kKivoShowCamera, "ShowCameraByIp",
              RequestElement("IP", IP) + RequestElement("Num", Num));
}
void APyThread::ShowCameraByName(const std::string& Name) {
  PostRequest(kKivoShowCamera, "ShowCameraByName", RequestElement("Name", Name));
}

void APyThread::AddToLog(int32_t, int32_t, const std::string&, const std::string&) {}
void APyThread::AddToLogByNum(int32_t, int32_t, int32_t, const std::string&, const std::string&) {}
void APyThread::AddToLogByChilds(int32_t, int32_t, const std::string&, const std::string&,
                                 int32_t) {}
void APyThread::UpdateCustState(int32_t, int32_t) {}
void APyThread::UpdateCustStateByNum(int32_t, int32_t, int32_t) {}
void APyThread::UpdateCustStateByChilds(int32_t, int32_t, int32_t) {}
void APyThread::UpdateHWState(int32_t, int32_t, int32_t) {}
void APyThread::UpdateHWStateByNum(int32_t, int32_t, int32_t, int32_t) {}
void APyThread::UpdateHWStateByChilds(int32_t, int32_t, int32_t, int32_t) {}
void APyThread::UpdateAlarm(int32_t, int32_t, const std::string&) {}
void APyThread::UpdateAlarmByNum(int32_t, int32_t, int32_t, const std::string&) {}
void APyThread::UpdateAlarmByChilds(int32_t, int32_t, const std::string&, int32_t) {}
void APyThread::RemoveAlarm(int32_t) {}
void APyThread::RemoveAlarmByNum(int32_t, int32_t) {}
void APyThread::RemoveAlarmByChilds(int32_t, int32_t) {}

// --- class operations ---

void APyThread::Response(IKivoMsgSender& Sender, int32_t RequestId, int32_t Result,
                         const std::string& Descr) {
  try {
    // The line is made before the map's lock is taken, so the lock only covers the
    // write and the wake-up; it is written first, so the log reads in causal order.
    const std::string line = Sender.GetName() + " REQ#" + std::to_string(RequestId) + " " +
                             Descr + "=" + std::to_string(Result);
    // Under the map's lock, so the waiter cannot go away while it is completed.
    KernelRequestMap().Use(RequestId, [&](TSimpleJdun<int32_t>* const& AWaiter) {
      TLog::Info(line, llRelease);
      AWaiter->SetData(Result);
    });
  } catch (...) {
  }
}

void APyThread::StartFailed(const std::exception& E) {
  fStatus = ptsError;
  GuardStep(
      [&] {
        TLog::Err(Format("py: сценарий #%d не запущен (%s: %s)",
                         {fPyThreadId, ClassNameOf(E), std::string(E.what())}),
                  "PyThreadQueue.Process");
      },
      IgnoreFailure, "StartFailed");
  // Called on the thread that starts runs, possibly the kernel handler's: the report
  // must not wait for a kernel that reads nothing.
  GuardStep([this] { SendDone(dsReserved); }, IgnoreFailure, "StartFailed");
}

bool APyThread::Use(const std::function<void(APyThread&)>& AProc) {
  TScriptCall call;
  APyThread* run = PyThreadMap().Get(static_cast<uint32_t>(gettid()), nullptr);
  if (!run) return false;
  // Only the run's own thread gets here, so the run outlives the call.
  struct TCallScope {
    APyThread& fRun;
    ~TCallScope() { fRun.fCall = nullptr; }
  } scope{*run};
  run->fCall = &call;
  AProc(*run);
  return true;
}

std::string RequestElement(const std::string& AName, const std::string& AValue) {
  std::string text = "<" + AName + ">";
  for (char c : AValue) {
    switch (c) {
      case '&': text += "&amp;"; break;
      case '<': text += "&lt;"; break;
      case '>': text += "&gt;"; break;
      default: text += c;
    }
  }
  return text + "</" + AName + ">";
}

std::string RequestElement(const std::string& AName, int32_t AValue) {
  return RequestElement(AName, std::to_string(AValue));
}

}  // namespace ostrel

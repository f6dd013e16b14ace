// One script run: its own thread and sub-interpreter, its log lines, the requests a
// running script sends to the kernel (reads that wait for the reply, commands and
// writes that only send), and the script-done report of numbered runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/date_time.h"
#include "foundation/format.h"
#include "foundation/param_list.h"
#include "foundation/threads.h"
#include "link/kivo_msg.h"
#include "link/kivo_sender.h"
#include "logging/log.h"
#include "script/run_watch.h"

namespace ostrel {

class TPyDM;
class TScriptCall;
struct TPyParked;

enum TPyThreadStatus : uint8_t { ptsError = 0, ptsReady = 1 };

// The folder scripts are preserved in (with a trailing "/"); empty means off.
std::string PreserveFolder();
void SetPreserveFolder(const std::string& AFolder);

class APyThread : public ASelftitledThread {
 public:
  ~APyThread() override;

  // Log line behind the run prefix "py@<tid>#<run> +<elapsed> ".
  void LogInfo(const std::string& AText, const TFormatData& AArgs, TLogLevel ALevel);
  // A warning line ("[!] ") behind the same run prefix; AText is not a format.
  void LogWarning(const std::string& AText);
  // An error line ("<class> on <AMethod>: <message>") behind the same run prefix, so
  // that the error log ties it to its run.
  void LogError(const std::exception& E, const std::string& AMethod);

  // State reads: send the request and wait for the kernel's reply.
  int32_t GetStateByCustNum(const std::string& ACustNum);
  int32_t GetExtStateByCustNum(const std::string& ACustNum);
  int32_t GetHwStateByCustNum(const std::string& ACustNum);
  int32_t GetHwExtStateByCustNum(const std::string& ACustNum);
  int32_t GetHwValueByCustNum(const std::string& ACustNum);
  // The value a read returns when no reply came (send failed, time-out, cancel).
  static constexpr int32_t kNoReplyValue = -1;

  // Commands: send and do not wait.
  void SendCommand(const std::string& CustNum, int32_t Command, int32_t IntParam1);
  void SendSkdCommand(const std::string& CustNum, int32_t Cmd);
  void SetExecState(const std::string& CustNum, int32_t IntParam1, int32_t IntParam2,
                    int32_t IntParam3);
  void ShowAssignedCameras(const std::string& CustNum);
  void ShowCameraByIp(const std::string& IP, int32_t Num);
  void ShowCameraByName(const std::string& Name);

  // The fifteen writes: nothing here; the Contact ID run sends them.
  virtual void AddToLog(int32_t Ev_Code, int32_t Ev_Class, const std::string& Add_Info,
                        const std::string& XoNum);
  virtual void AddToLogByNum(int32_t ZoneNum, int32_t Ev_Code, int32_t Ev_Class,
                             const std::string& Add_Info, const std::string& XoNum);
  virtual void AddToLogByChilds(int32_t Ev_Code, int32_t Ev_Class, const std::string& Add_Info,
                                const std::string& XoNum, int32_t Section);
  virtual void UpdateCustState(int32_t NewState, int32_t NewExtState);
  virtual void UpdateCustStateByNum(int32_t ZoneNum, int32_t NewState, int32_t NewExtState);
  virtual void UpdateCustStateByChilds(int32_t NewState, int32_t NewExtState, int32_t Section);
  virtual void UpdateHWState(int32_t HW_NewState, int32_t HW_NewExtState, int32_t HW_NewHWState);
  virtual void UpdateHWStateByNum(int32_t ZoneNum, int32_t HW_NewState, int32_t HW_NewExtState,
                                  int32_t HW_NewHWState);
  virtual void UpdateHWStateByChilds(int32_t HW_NewState, int32_t HW_NewExtState,
                                     int32_t HW_NewHWState, int32_t Section);
  virtual void UpdateAlarm(int32_t GlassId, int32_t Ev_Code, const std::string& Add_Info);
  virtual void UpdateAlarmByNum(int32_t ZoneNum, int32_t GlassId, int32_t Ev_Code,
                                const std::string& Add_Info);
  virtual void UpdateAlarmByChilds(int32_t GlassId, int32_t Ev_Code, const std::string& Add_Info,
                                   int32_t Section);
  virtual void RemoveAlarm(int32_t PotId);
  virtual void RemoveAlarmByNum(int32_t ZoneNum, int32_t PotId);
  virtual void RemoveAlarmByChilds(int32_t PotId, int32_t Section);

  // A reply to a state read, from the kernel message handler.
  static void Response(IKivoMsgSender& Sender, int32_t RequestId, int32_t Result,
                       const std::string& Descr);
  // Runs AProc with the run of the calling thread, holding the locks of a module call
  // (the caller holds the interpreter lock); false when the thread has no run.
  static bool Use(const std::function<void(APyThread&)>& AProc);
  // Runs the run on the calling thread, a thread made ahead for it, in the
  // sub-interpreter parked there (a new one when AParked is null); frees the run.
  void RunOnPreparedThread(TPyParked* AParked);
  // The run's thread could not be created: the run ends with the error status.
  void StartFailed(const std::exception& E);

  int32_t PyThreadId() const { return fPyThreadId; }
  int32_t ScriptId() const { return fScriptId; }
  TPyThreadStatus Status() const { return fStatus; }
  const std::string& Sender() const { return fSender; }
  TDateTime TimestampStart() const { return fTimestampStart; }

 protected:
  APyThread(IKivoMsgSender* Sender, std::unique_ptr<TParamStrList> Params, std::string Script,
            int32_t ScriptId);
  // Logs "Create" and hands the run to the start queue; the last step of creation.
  void Queue();

  virtual void RunInInterpreter();
  virtual std::string ScriptKind() const = 0;
  virtual void RunScriptEntry(TPyDM& AEngine) = 0;

  void LogAction(const std::string& ATag, const std::string& AAction, const std::string& AData,
                 TLogLevel ALevel);
  bool PostRequest(uint16_t ACode, const std::string& AAction, const std::string& AText);
  // Runs AWait without the locks of the module call in progress, if there is one.
  void WaitUnlocked(const std::function<void()>& AWait);
  bool QueryKernel(uint16_t ACode, const std::string& AAction, const std::string& AText,
                   int32_t ARequestId, int32_t& AValue);

  void Execute() override;
  void DoTerminate() override;

 private:
  int32_t ReadState(uint16_t ACode, const std::string& AAction, const std::string& ACustNum);
  void SignalGate();
  bool SendRequest(TKivoMsg& AMsg);
  // Waits for room on a full link, at most the request time-out; a run interrupted
  // for its time limit stops waiting.
  bool SendWaiting(TKivoMsg& AMsg);
  void PreserveScript();
  // How the script-done report may be sent: only if the link has room now (false,
  // leaving it for a later attempt, when it has none); waiting for room, on the run's
  // own thread; or at once into the link's reserve, from a thread that must not wait.
  enum TDoneSend { dsIfRoom, dsWait, dsReserved };
  // Sends the script-done report once, if the kernel numbered the run.
  bool SendDone(TDoneSend AHow);
  std::string Elapsed() const;
  // "py@<tid>#<run> +<elapsed>"
  std::string LogPrefix() const;

  std::chrono::steady_clock::time_point fStopwatch;
  TDateTime fTimestampCreate = 0;
  TDateTime fTimestampStart = 0;
  std::string fSender;
  std::atomic<TPyThreadStatus> fStatus{ptsReady};
  std::string fScript;
  int32_t fScriptId = -1;
  int32_t fPyThreadId = 0;
  std::unique_ptr<TParamStrList> fParams;
  bool fGateSignalled = false;
  TScriptCall* fCall = nullptr;  // the module call in progress on the run's thread
  TPyParked* fParked = nullptr;  // the interpreter made ahead for the run, if any
  std::atomic<bool> fDoneSent{false};
  TRunNote fNote;  // what "runs" and the run watcher see of this run
};

// One element of a request text, "<AName>AValue</AName>". The markup characters of a
// text value are escaped, so that a script or event text cannot add elements of its own.
std::string RequestElement(const std::string& AName, const std::string& AValue);
std::string RequestElement(const std::string& AName, int32_t AValue);

}  // namespace ostrel

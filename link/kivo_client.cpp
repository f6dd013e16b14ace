// Kernel client connection, client list, liveness thread and the kernel client.
#include "link/kivo_client.h"

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <vector>

#include "app/ventar_app.h"
#include "config/config.h"
#include "foundation/coding.h"
#include "foundation/format.h"
#include "foundation/threads.h"
#include "logging/log.h"

namespace ostrel {

namespace {

// The liveness check period in milliseconds, read each round through GetPeriod. It is atomic, so
// SetKivoLivenessTiming may change it while the liveness thread runs.
std::atomic<uint32_t> gLivenessPeriodMs{5000};
// A listed client whose last send is older than this many milliseconds gets a NOP_QUERY. With the
// defaults the check runs every 5000 ms, so a quiet link is probed between 7.5 s and 12.5 s after
// its last send, depending on where the rounds fall.
std::atomic<uint32_t> gLivenessSilenceMs{7500};

// The refusal line, logged when NOP_REPLY arrives before registration. Its one argument is the
// reply's text, or "-" when that text is empty.
const char* const kRefusedLine = "Регистрация отклонена Ядром (уже подключен: %s)";

// Formats the line only when the level is enabled, so the per-frame send and receive traces cost
// nothing while their level is off.
void LogAt(TLogLevel ALevel, const std::string& AFormat, const TFormatData& AData) {
  if (TLog::IsLevel(ALevel)) TLog::Info(Format(AFormat, AData), ALevel);
}

}  // namespace

// Sends NOP_QUERY on listed connections that sent nothing for a while.
class TKivoClientLivener : public ATaskProcessor {
 public:
  TKivoClientLivener();
  // TerminateAndWait joins the thread, so a round never runs on a destroyed livener.
  ~TKivoClientLivener() override { TerminateAndWait(); }

 protected:
  void HandleException(const std::exception& E, const std::string& Context) override {
    TLog::Err(E, Context);
  }
  bool Process(bool Forced) override;
  uint32_t GetPeriod() override;

 private:
  // Built once in the constructor and reused every round; TrySend does not consume it.
  TKivoMsg fNop;
};

namespace {

// The process-wide list of connected clients and the liveness thread.
struct TClientList {
  // Held shared by readers (GetPeriod, liveness rounds, ForEachClient, ConnectedClients) and
  // exclusive by OnConnect and Unlist.
  std::shared_mutex fSync;
  // Raw pointers: a client is added in OnConnect and removed by Unlist from OnDisconnect and
  // OnDestroy.
  std::vector<TKivoClient*> fClients;
  // Created on the first connection and destroyed only by KivoClientsShutdown.
  std::unique_ptr<TKivoClientLivener> fLivener;
};

TClientList& Clients() {
  static TClientList list;
  return list;
}

// Removes every occurrence. A client that is not listed is left alone, so both OnDisconnect and
// OnDestroy may call it.
void Unlist(TKivoClient* AClient) {
  std::unique_lock lock(Clients().fSync);
  auto& v = Clients().fClients;
  v.erase(std::remove(v.begin(), v.end(), AClient), v.end());
}

// The kernel client.
struct TKernelClient {
  // Guards only reads and swaps of the pointer. Sends copy the shared_ptr out and run without the
  // lock, so a waiting send never blocks a drop or a re-creation.
  std::mutex fSync;
  // Shared ownership keeps a client alive through a send in progress after DropKernelClient has
  // released this reference.
  std::shared_ptr<TKivoClient> fClient;
};

TKernelClient& Kernel() {
  static TKernelClient kernel;
  return kernel;
}

}  // namespace

// --- TKivoClientLivener ---

TKivoClientLivener::TKivoClientLivener() : fNop(kKivoNopQuery) { Start(); }

// With no client listed the thread waits INFINITE. OnConnect calls Force on the livener after
// listing a client.
uint32_t TKivoClientLivener::GetPeriod() {
  std::shared_lock lock(Clients().fSync);
  return Clients().fClients.empty() ? INFINITE : gLivenessPeriodMs.load();
}

// A client's fLastSendDt is 0 when the REGISTER_QUERY in OnConnect could not be sent. The silence
// then reads as huge, and the first round sends a NOP_QUERY.
bool TKivoClientLivener::Process(bool /*Forced*/) {
  const TDateTime now = Now();
  const int64_t silence = gLivenessSilenceMs.load();
  std::shared_lock lock(Clients().fSync);
  for (TKivoClient* client : Clients().fClients) {
    // Under the list's lock: a full link skips this round rather than wait.
    if (DurationToMs(now - client->LastSendDt()) > silence && !client->TrySend(fNop))
      LogAt(llTrace, "kivo-client[%x] NOP_QUERY не отправлен: очередь отправки заполнена",
            {client->Handle()});
  }
  return true;
}

// The two values are stored separately, not as one pair, so a round may briefly see the new period
// with the old silence.
void SetKivoLivenessTiming(uint32_t APeriodMs, uint32_t ASilenceMs) {
  gLivenessPeriodMs = APeriodMs;
  gLivenessSilenceMs = ASilenceMs;
}

// --- TKivoClient ---

TKivoClient::TKivoClient(const std::string& AName, const std::string& AAlias,
                         const std::string& AHost, int32_t APort,
                         TKivoMsgHandlerFactory AMsgHandlerFactory, bool AAsync,
                         TKivoMsgHandler AAtOnce, TLinkCounters* ACounters)
    : TKivoClient(AName, AAlias, AHost, APort, std::move(AMsgHandlerFactory), AAsync, true,
                  std::move(AAtOnce), ACounters) {}

// The public constructor passes ARegister true.
TKivoClient::TKivoClient(const std::string& AName, const std::string& AAlias,
                         const std::string& AHost, int32_t APort,
                         TKivoMsgHandlerFactory AMsgHandlerFactory, bool AAsync, bool ARegister,
                         TKivoMsgHandler AAtOnce, TLinkCounters* ACounters)
    : AKivoClient(AHost, APort),
      fAlias(AAlias),
      fName(AName),
      fHost(AHost),
      fPort(APort),
      fAsync(AAsync),
      fMsgHandlerFactory(std::move(AMsgHandlerFactory)),
      fAtOnce(std::move(AAtOnce)),
      fCounters(ACounters) {
  // Register runs OnCreate and maps the link, after which notifications may arrive. It therefore
  // comes after every member above is set.
  if (ARegister) Register();
}

// Disconnect runs OnDestroy while the derived members still exist. The base destructors only unmap
// and stop the library client, and never call OnDestroy.
TKivoClient::~TKivoClient() { AKivoClient::Disconnect(); }

// Valid only between OnCreate and OnDestroy, which create and reset fAssbuffer.
IKivoAssbuffer& TKivoClient::Assbuffer() { return *fAssbuffer; }

bool TKivoClient::Send(TKivoMsg& AMsg) { return Sent(AMsg, AMsg.Send(*this, true)); }

bool TKivoClient::TrySend(TKivoMsg& AMsg) { return Sent(AMsg, AMsg.Send(*this, false)); }

// Wait 0 with the reserve flag. Only lsSent counts; lsFull and lsFailed both return false.
bool TKivoClient::SendReserved(TKivoMsg& AMsg) {
  return Sent(AMsg, AMsg.SendWith(*this, {0, true}) == lsSent);
}

bool TKivoClient::SendUnless(TKivoMsg& AMsg, const std::function<bool()>& AGiveUp) {
  // The wait goes in slices, so that a run past its time limit need not stay for the
  // whole time-out.
  constexpr int64_t kSliceMs = 50;
  // A time-out of 0 means no limit: the loop then sends in 50 ms slices until the frame is sent or
  // fails, or until AGiveUp returns true.
  const int64_t timeout = SendTimeout();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (AGiveUp && AGiveUp()) return false;
    int64_t slice = kSliceMs;
    if (timeout > 0) {
      const int64_t waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
      if (waited >= timeout) return false;
      // With a time-out of 120 the slices are 50, 50 and 20. The next pass finds waited >= 120 and
      // returns false.
      slice = std::min(kSliceMs, timeout - waited);
    }
    const TLinkSend result = AMsg.SendWith(*this, {static_cast<int32_t>(slice), false});
    // Any result but lsFull ends the loop. lsSent returns true; lsFailed returns false without
    // retrying.
    if (result != lsFull) return Sent(AMsg, result == lsSent);
  }
}

// Every successful send goes through here. It logs the frame, service frames at trace and others
// at debug, and stamps fLastSendDt, from which the liveness thread measures silence.
bool TKivoClient::Sent(TKivoMsg& AMsg, bool ASent) {
  if (!ASent) return false;
  LogAt(AMsg.Service() ? llTrace : llDebug, "kivo-client[%x] send: %s %s",
        {Handle(), AMsg.ToString(), AMsg.Descr()});
  fLastSendDt = Now();
  return true;
}

// While unconnected, ConnectTimestamp is 0 (EventDisconnect sets it), so the time shows "-" and
// the duration zero.
std::string TKivoClient::Info() const {
  const TDateTime connected = ConnectTimestamp();
  return Format("%s (%s/%s)", {RemoteAddr(), DateTimeToStrDefault(connected, "-"),
                               DurationToStr(connected == 0 ? 0 : Now() - connected)});
}

std::string TKivoClient::ToString() const {
  const TDateTime connected = ConnectTimestamp();
  return Format("[%x] %s (%s/%s) %s - %s",
                {Handle(), RemoteAddr(), DateTimeToStrDefault(connected, "-"),
                 DurationToStr(connected == 0 ? 0 : Now() - connected),
                 VentarApp::AppKindName(fRemoteAppId.load()), fName});
}

// Returns a copy under the lock, so a caller can run the handler while SetMsgHandler replaces it.
TKivoMsgHandler TKivoClient::GetMsgHandler() {
  std::lock_guard lock(fHandlerSync);
  return fMsgHandler;
}

void TKivoClient::SetMsgHandler(TKivoMsgHandler AHandler) {
  std::lock_guard lock(fHandlerSync);
  fMsgHandler = std::move(AHandler);
}

// With no factory, or a factory returning an empty handler, the handler in force becomes empty and
// false is returned.
bool TKivoClient::SelectHandler(uint16_t AAppId) {
  TKivoMsgHandler handler = fMsgHandlerFactory ? fMsgHandlerFactory(*this, AAppId) : nullptr;
  const bool given = static_cast<bool>(handler);
  SetMsgHandler(std::move(handler));
  TLog::Info(Format(given ? "kivo-client[%x] msghandler=%s" : "kivo-client[%x] %s",
                    {Handle(), VentarApp::AppKindName(AAppId)}),
             llRelease);
  return given;
}

void TKivoClient::OnException(const std::exception& E, const std::string& AContext) {
  TLog::Err(E, AContext);
}

// Runs inside Register, before the link is mapped, so no event can reach the client yet.
void TKivoClient::OnCreate() {
  TLog::Info(Format("kivo-client[%x] open: %s (%s:%u)", {Handle(), fName, fHost, fPort}),
             llRelease);
  // This client serves as both handler provider and sender to the queue, whose thread starts at
  // construction.
  if (fAsync) fAsyncMsgHandler = std::make_unique<TAsyncKivoMsgHandler>(*this, *this);
  // A script-done thrown away is the kernel's only word of a run's end: it is named.
  KeepDiscarded(kKivoScriptDone);
  // The handle is captured by value, so the log callback holds no reference to this client.
  const uintptr_t handle = Handle();
  fAssbuffer = std::make_unique<TKivoAssbuffer>([handle](const std::string& AText, TLogLevel ALevel) {
    LogAt(ALevel, "kivo-client[%x] assbuffer | %s", {handle, AText});
  });
}

// Unlisting first hides the client from the liveness rounds and from ForEachClient before its
// handler thread is joined and its assbuffer freed.
void TKivoClient::OnDestroy() {
  TLog::Info(Format("kivo-client[%x] close: %s (%s:%u)", {Handle(), fName, fHost, fPort}),
             llRelease);
  Unlist(this);
  fAsyncMsgHandler.reset();
  fAssbuffer.reset();
}

// Runs on the notification thread under the shared link lock.
void TKivoClient::OnConnect() {
  TLog::Info(Format("kivo-client[%x] connected", {Handle()}), llRelease);
  TKivoClientLivener* livener;
  {
    std::unique_lock lock(Clients().fSync);
    // The livener is created on the first connection. Its pointer is taken under the same lock
    // that KivoClientsShutdown uses to swap it out.
    if (!Clients().fLivener) Clients().fLivener = std::make_unique<TKivoClientLivener>();
    Clients().fClients.push_back(this);
    livener = Clients().fLivener.get();
  }
  // Cleared before the REGISTER_QUERY. Sent stamps it again if the query goes out.
  fLastSendDt = 0;
  if (fCounters) fCounters->fConnections.Add();
  TKivoMsg query(kKivoRegisterQuery);
  query.PutWord(VentarApp::Code);
  query.PutString(VentarApp::Version(), true);
  // TrySend, so the notification thread never waits. The Free that follows releases the query
  // whether or not it was sent.
  TrySend(query);
  query.Free();
  // Until REGISTER_REPLY only a refusal (NOP_REPLY) is of interest.
  SetMsgHandler([](TKivoMsg& Msg, IKivoMsgSender&) {
    if (Msg.Code() == kKivoNopReply) {
      const std::string text = Msg.GetString(static_cast<int32_t>(Msg.Available()));
      TLog::Attn(Format(kRefusedLine, {text.empty() ? std::string("-") : text}), llRelease);
    }
    return false;
  });
  // The peer's kind is unknown until REGISTER_REPLY sets it.
  fRemoteAppId = 0;
  livener->Force();
}

void TKivoClient::OnStalled() {
  if (fCounters) fCounters->fStallDrops.Add();
  TLog::Warn("kivo-client[%x] Ядро не принимает данные: соединение разорвано", {Handle()});
}

// reinit and the end of the program close the link without waiting for the kernel:
// what was still queued is reported as at a drop.
void TKivoClient::OnClosed() { ReportDiscarded(); }

// The handler is cleared, so messages still queued in the async handler are freed by its Process
// with a warning.
void TKivoClient::OnDisconnect() {
  TLog::Info(Format("kivo-client[%x] disconnected", {Handle()}), llRelease);
  if (fCounters) fCounters->fDrops.Add();
  ReportDiscarded();
  Unlist(this);
  SetMsgHandler(nullptr);
  fLastSendDt = 0;
  if (fAssbuffer) fAssbuffer->Clear();
}

// The send lines of these frames are in the log already: the operator must learn that
// they never left.
void TKivoClient::ReportDiscarded() {
  // Pairs of message code and frame count, at most 64 kinds.
  const auto kinds = TakeDiscarded();
  if (kinds.empty()) return;
  int64_t count = 0;
  std::string list;
  for (const auto& [code, frames] : kinds) {
    count += frames;
    // For three frames of one kind and one of another, count is 4 and the list reads "<name> x3,
    // <name> x1".
    list += (list.empty() ? "" : ", ") + KindName(code) + " x" + std::to_string(frames);
  }
  // fDiscarded is a running total over all connections since start.
  fDiscarded += static_cast<uint64_t>(count);
  if (fCounters) fCounters->fDiscardedFrames.Add(static_cast<uint64_t>(count));
  TLog::Warn("kivo-client[%x] связь разорвана: отправленные сообщения не переданы и отброшены: "
             "%d (%s); всего отброшено: %d",
             {Handle(), count, list, fDiscarded.load()});
  const auto done = std::find_if(kinds.begin(), kinds.end(),
                                 [](const auto& AKind) { return AKind.first == kKivoScriptDone; });
  // Runs only when script-done frames were among the discarded. OnCreate asked for these frames to
  // be kept with KeepDiscarded.
  if (done != kinds.end()) ReportLostScriptDone(done->second);
}

// Names the numbered scripts whose end the kernel will never hear of.
void TKivoClient::ReportLostScriptDone(uint32_t ACount) {
  std::string list;
  uint32_t named = 0;
  for (const std::string& frame : TakeDiscardedFrames()) {
    // Only frames with an 8-byte payload are named. Their two 32-bit fields are logged as script
    // number and status; other frames fall into the remainder.
    if (frame.size() != kKivoHeaderSize + 8) continue;
    const auto* payload = reinterpret_cast<const uint8_t*>(frame.data()) + kKivoHeaderSize;
    list += Format("%s%d (статус %d)", {list.empty() ? "" : ", ",
                                        static_cast<int32_t>(DecodeFixed32(payload)),
                                        static_cast<int32_t>(DecodeFixed32(payload + 4))});
    ++named;
  }
  // With ACount 3 and two frames named, the line ends ", ещё 1".
  if (named < ACount)
    list += Format("%sещё %d", {list.empty() ? "" : ", ", static_cast<int64_t>(ACount - named)});
  TLog::Warn("kivo-client[%x] Ядро не получит отчёты о завершении сценариев: %s",
             {Handle(), list});
}

void TKivoClient::AnswerWhois(TKivoMsg& AMsg) {
  // The incoming message is rewritten in place. Dispatch returns false afterwards, so OnReceive
  // frees it.
  AMsg.New(kKivoWhoisReply, 0, false);
  AMsg.PutWord(VentarApp::Code);
  AMsg.PutString(VentarApp::Info(true), true);
  // On the notification thread: a kernel that reads nothing must not stall it.
  TrySend(AMsg);
}

// Returns whether the message was taken by the queue or a handler.
bool TKivoClient::Dispatch(TKivoMsg& AMsg) {
  switch (AMsg.Code()) {
    case kKivoRegisterReply: {
      // The peer's kind is the reply's first word.
      fRemoteAppId = AMsg.GetWord(0);
      // Without a handler the reply is freed, and later messages find an empty handler.
      if (!SelectHandler(fRemoteAppId.load())) return false;
      // Through the handler queue, so the handler meets the reply in order with the
      // messages of the connection before it.
      if (fAsyncMsgHandler && fAsyncMsgHandler->Put(AMsg)) return true;
      // Reached when there is no async queue or Put refused the message. The handler then runs on
      // the notification thread; SelectHandler has just set it.
      TKivoMsgHandler handler = GetMsgHandler();
      return handler(AMsg, *this);
    }
    case kKivoWhoisQuery:
      AnswerWhois(AMsg);
      return false;
    default: {
      // Handled here, it waits for nothing queued before it.
      if (fAtOnce && fAtOnce(AMsg, *this)) return false;
      // On a successful Put the queue owns the message; its OnItemFinalize frees it.
      if (fAsyncMsgHandler && fAsyncMsgHandler->Put(AMsg)) return true;
      TKivoMsgHandler handler = GetMsgHandler();
      return handler ? handler(AMsg, *this) : false;
    }
  }
}

// AssignPtr is true when the buffer is a heap block that msg may own. The function returns false
// only when Load fails, and EventReceive then deletes such a block itself.
bool TKivoClient::OnReceive(uint8_t* AData, uint32_t ALen, bool AssignPtr) {
  TKivoMsg msg;
  if (!msg.Load(AData, ALen, AssignPtr)) return false;
  LogAt(msg.Service() ? llTrace : llDebug, "kivo-client[%x] recd: %s", {Handle(), msg.ToString()});
  bool taken = false;
  try {
    taken = Dispatch(msg);
  } catch (const std::exception& E) {
    // Exceptions from Dispatch are logged with the message code as four hex digits. The message is
    // then freed, since taken is still false.
    OnException(E, Format("OnReceive: 0x%.4x", {msg.Code()}));
  }
  if (!taken) msg.Free();
  return true;
}

// --- process-wide helpers ---

void ForEachClient(const TKivoClientVisitor& AVisitor, int32_t AAppId) {
  // The visitor runs under the shared lock. A visitor that reaches code taking this lock
  // exclusively, such as a connect or disconnect on this thread, would deadlock.
  std::shared_lock lock(Clients().fSync);
  for (TKivoClient* client : Clients().fClients) {
    // fRemoteAppId is 0 until REGISTER_REPLY, so an unregistered client matches only -1 or 0.
    if (AAppId != -1 && client->GetAppId() != AAppId) continue;
    if (!AVisitor(*client)) break;
  }
}

bool SendToKernel(TKivoMsg& AMsg, bool AWait) {
  std::shared_ptr<TKivoClient> client;
  {
    std::lock_guard lock(Kernel().fSync);
    // The pointer is copied under the lock and the send runs without it.
    client = Kernel().fClient;
  }
  if (!client) return false;
  return AWait ? client->Send(AMsg) : client->TrySend(AMsg);
}

namespace {

std::shared_ptr<TKivoClient> KernelClient() {
  std::lock_guard lock(Kernel().fSync);
  return Kernel().fClient;
}

}  // namespace

bool SendToKernelUnless(TKivoMsg& AMsg, const std::function<bool()>& AGiveUp) {
  const std::shared_ptr<TKivoClient> client = KernelClient();
  return client && client->SendUnless(AMsg, AGiveUp);
}

bool SendToKernelReserved(TKivoMsg& AMsg) {
  const std::shared_ptr<TKivoClient> client = KernelClient();
  return client && client->SendReserved(AMsg);
}

void DropKernelClient() {
  std::shared_ptr<TKivoClient> client;
  {
    std::lock_guard lock(Kernel().fSync);
    client.swap(Kernel().fClient);
  }
  // Disconnect runs outside the lock. The client itself is destroyed wherever its last shared_ptr
  // is released, which may be inside a sender.
  if (client && client->Alive()) client->Disconnect();
}

void RecreateKernelClient(const std::string& AHost, int32_t APort,
                          TKivoMsgHandlerFactory AFactory, TKivoMsgHandler AAtOnce,
                          TLinkCounters* ACounters) {
  DropKernelClient();
  // The current client is always dropped first, so an empty host or a port of 0 or less leaves no
  // kernel client.
  if (AHost.empty() || APort <= 0) return;
  // The client registers in its constructor, so events may arrive before the client is published
  // below. Until then SendToKernel returns false.
  auto client = std::make_shared<TKivoClient>("!kernel!", "kernel", AHost, APort,
                                              std::move(AFactory), true, std::move(AAtOnce), ACounters);
  client->SetSendTimeout(KernelRequestTimeoutMs());
  std::lock_guard lock(Kernel().fSync);
  Kernel().fClient = std::move(client);
}

void RecreateKernelClient(TKivoMsgHandlerFactory AFactory, TKivoMsgHandler AAtOnce,
                          TLinkCounters* ACounters) {
  TConfig* config = TConfig::Instance();
  // Without a configuration the kernel client is only dropped.
  if (!config) {
    DropKernelClient();
    return;
  }
  RecreateKernelClient(config->KernelHost(), config->KernelPort(), std::move(AFactory),
                       std::move(AAtOnce), ACounters);
}

int ConnectedClients() {
  std::shared_lock lock(Clients().fSync);
  return static_cast<int>(Clients().fClients.size());
}

void KivoClientsShutdown() {
  // The livener is swapped out under the lock and destroyed outside it. Its destructor joins a
  // thread whose rounds take this lock shared.
  DropKernelClient();
  std::unique_ptr<TKivoClientLivener> livener;
  {
    std::unique_lock lock(Clients().fSync);
    livener.swap(Clients().fLivener);
  }
  livener.reset();
}

}  // namespace ostrel

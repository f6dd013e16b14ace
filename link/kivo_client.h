// The server's connection to the kernel: registers with application kind 15 after
// every (re)connection, answers identity queries, logs its traffic and hands other
// messages to the handler chosen by the peer's kind. One process-wide thread keeps
// quiet connections alive with NOP_QUERY.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/server_counters.h"
#include "link/kivo_assbuffer.h"
#include "link/kivo_async_handler.h"
#include "link/kivo_link.h"
#include "link/kivo_sender.h"

namespace ostrel {

class TKivoClient : public AKivoClient, public IKivoMsgHandlerProvider, public IKivoMsgSender {
 public:
  // AAtOnce, when given, is offered first every message meant for the handler, on the
  // notification thread; those it handles skip the handler queue.
  // The client counts its connections, drops and discarded frames into ACounters
  // (none when nullptr), which must outlive it.
  TKivoClient(const std::string& AName, const std::string& AAlias, const std::string& AHost,
              int32_t APort, TKivoMsgHandlerFactory AMsgHandlerFactory, bool AAsync,
              TKivoMsgHandler AAtOnce = {}, TLinkCounters* ACounters = nullptr);
  ~TKivoClient() override;

  // IKivoMsgSender
  IKivoAssbuffer& Assbuffer() override;
  bool Send(TKivoMsg& AMsg) override;
  uintptr_t GetHandle() const override { return Handle(); }
  std::string GetName() const override { return fName; }
  uint16_t GetAppId() const override { return fRemoteAppId.load(); }
  std::string GetRemoteAddr() const override { return RemoteAddr(); }
  std::string Info() const override;
  std::string ToString() const override;
  void Disconnect() override { AKivoClient::Disconnect(); }

  // IKivoMsgHandlerProvider
  TKivoMsgHandler GetMsgHandler() override;

  // Never waits for room on the link: for threads that must not block on the kernel.
  bool TrySend(TKivoMsg& AMsg);
  // Never waits either, but a small frame may go into the link's reserve past a full
  // queue: reports that must not be lost to a short stall.
  bool SendReserved(TKivoMsg& AMsg);
  // Waits for room at most the send time-out, and gives up as soon as AGiveUp says so
  // (asked every few tens of milliseconds).
  bool SendUnless(TKivoMsg& AMsg, const std::function<bool()>& AGiveUp);
  // Frames sent (queued) but thrown away unwritten when the link dropped, since start.
  uint64_t DiscardedFrames() const { return fDiscarded.load(); }

  using AKivo::Send;
  using AKivo::TrySend;
  const std::string& Alias() const { return fAlias; }
  const std::string& Host() const { return fHost; }
  int32_t Port() const { return fPort; }
  TDateTime LastSendDt() const { return fLastSendDt.load(); }
  // Sets the handler in force from the factory for AAppId; true when one was given.
  bool SelectHandler(uint16_t AAppId);

  // AKivo events
  void OnException(const std::exception& E, const std::string& AContext) override;
  bool OnReceive(uint8_t* AData, uint32_t ALen, bool AssignPtr) override;
  void OnDisconnect() override;
  void OnConnect() override;
  void OnCreate() override;
  void OnDestroy() override;
  void OnStalled() override;
  void OnClosed() override;

 protected:
  // For subclasses: with ARegister false the most derived constructor calls
  // Register() itself, so that no event reaches a half-built object.
  TKivoClient(const std::string& AName, const std::string& AAlias, const std::string& AHost,
              int32_t APort, TKivoMsgHandlerFactory AMsgHandlerFactory, bool AAsync,
              bool ARegister, TKivoMsgHandler AAtOnce = {}, TLinkCounters* ACounters = nullptr);

 private:
  friend class TKivoClientLivener;
  void SetMsgHandler(TKivoMsgHandler AHandler);
  bool Dispatch(TKivoMsg& AMsg);
  bool Sent(TKivoMsg& AMsg, bool ASent);
  void AnswerWhois(TKivoMsg& AMsg);
  void ReportDiscarded();
  void ReportLostScriptDone(uint32_t ACount);

  std::string fAlias;
  std::string fName;
  std::string fHost;
  int32_t fPort;
  bool fAsync;
  std::unique_ptr<TAsyncKivoMsgHandler> fAsyncMsgHandler;
  std::unique_ptr<TKivoAssbuffer> fAssbuffer;
  TKivoMsgHandlerFactory fMsgHandlerFactory;
  const TKivoMsgHandler fAtOnce;
  TLinkCounters* const fCounters;
  std::mutex fHandlerSync;
  TKivoMsgHandler fMsgHandler;
  std::atomic<uint16_t> fRemoteAppId{0};
  std::atomic<TDateTime> fLastSendDt{0};
  std::atomic<uint64_t> fDiscarded{0};
};

// Visits listed (connected) clients whose peer kind is AAppId (-1: every client)
// under the list's shared lock; stops when the visitor returns false.
using TKivoClientVisitor = std::function<bool(IKivoMsgSender& AClient)>;
void ForEachClient(const TKivoClientVisitor& AVisitor, int32_t AAppId = -1);

// Sends through the kernel client; false when there is none. With AWait false the
// send never waits for room on the link.
bool SendToKernel(TKivoMsg& AMsg, bool AWait = true);
// A waiting send that ends early when AGiveUp says so (TKivoClient::SendUnless).
bool SendToKernelUnless(TKivoMsg& AMsg, const std::function<bool()>& AGiveUp);
// A send that never waits and may use the link's reserve (TKivoClient::SendReserved).
bool SendToKernelReserved(TKivoMsg& AMsg);
// Drops the current kernel client and, when the configuration names a kernel host and
// a port above 0, creates a new one ("!kernel!", alias "kernel", asynchronous) whose
// handlers come from AFactory, with AAtOnce offered each message first, counting into
// ACounters. Its send time-out is the configured request time-out.
void RecreateKernelClient(TKivoMsgHandlerFactory AFactory, TKivoMsgHandler AAtOnce = {},
                          TLinkCounters* ACounters = nullptr);
// Same with the host and port given (used by RecreateKernelClient and tests).
void RecreateKernelClient(const std::string& AHost, int32_t APort,
                          TKivoMsgHandlerFactory AFactory, TKivoMsgHandler AAtOnce = {},
                          TLinkCounters* ACounters = nullptr);
// Drops the kernel client, if any.
void DropKernelClient();
// Module start/end of the client list, the liveness thread and the kernel client.
void KivoClientsShutdown();
// The number of clients connected now: what "connected" means wherever it is told.
int ConnectedClients();

// The liveness timing: a client silent for longer than ASilenceMs gets a NOP_QUERY,
// checked every APeriodMs (5000 and 7500 unless changed, e.g. by tests).
void SetKivoLivenessTiming(uint32_t APeriodMs, uint32_t ASilenceMs);

}  // namespace ostrel

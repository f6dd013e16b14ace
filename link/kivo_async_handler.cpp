// Asynchronous message handler.
#include "link/kivo_async_handler.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "logging/log.h"

namespace ostrel {

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The live handlers, for MsgHandlerBusyFor.
struct THandlerList {
  std::mutex lock;
  std::vector<TAsyncKivoMsgHandler*> items;
};

THandlerList& Handlers() {
  static THandlerList* list = new THandlerList;  // read by the supervisor until _exit
  return *list;
}

// Marks the handler busy for the life of the object.
class TBusy {
 public:
  explicit TBusy(std::atomic<int64_t>& ASince) : fSince(ASince) { fSince = std::max<int64_t>(SteadyMs(), 1); }
  ~TBusy() { fSince = 0; }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  std::atomic<int64_t>& fSince;
};

}  // namespace

std::chrono::milliseconds MsgHandlerBusyFor() {
  THandlerList& list = Handlers();
  std::lock_guard<std::mutex> guard(list.lock);
  const int64_t now = SteadyMs();
  int64_t longest = 0;
  for (TAsyncKivoMsgHandler* handler : list.items)
    if (const int64_t since = handler->fBusySinceMs.load(); since > 0)
      longest = std::max(longest, now - since);
  return std::chrono::milliseconds(longest);
}

TAsyncKivoMsgHandler::TAsyncKivoMsgHandler(IKivoMsgHandlerProvider& AMsgHandlerProvider,
                                           IKivoMsgSender& AMsgSender)
    : AQueueProcessor<TKivoMsg>(1, 0, false),
      fMsgHandlerProvider(AMsgHandlerProvider),
      fMsgSender(AMsgSender) {
  {
    std::lock_guard<std::mutex> guard(Handlers().lock);
    Handlers().items.push_back(this);
  }
  Start();
}

TAsyncKivoMsgHandler::~TAsyncKivoMsgHandler() {
  TerminateAndWait();
  std::lock_guard<std::mutex> guard(Handlers().lock);
  auto& items = Handlers().items;
  items.erase(std::remove(items.begin(), items.end(), this), items.end());
}

void TAsyncKivoMsgHandler::Process(TKivoMsg& Item) {
  TBusy busy(fBusySinceMs);
  TKivoMsgHandler handler = fMsgHandlerProvider.GetMsgHandler();
  if (!handler) {
    // Received before the link was lost, never handled: the kernel sends it again or
    // not at all, so the operator must at least see it.
    TLog::Warn("kivo-client[%x] сообщение %s отброшено: связь с Ядром потеряна (всего отброшено: %d)",
               {fMsgSender.GetHandle(), Item.ToString(), ++fDropped});
    return;
  }
  try {
    handler(Item, fMsgSender);
  } catch (const std::exception& E) {
    TLog::Err(E, ClassName());
  }
}

void TAsyncKivoMsgHandler::OnItemFinalize(TKivoMsg& Item) { Item.Free(); }

void TAsyncKivoMsgHandler::HandleException(const std::exception& E, const std::string& Context) {
  TLog::Err(E, ClassName() + "." + Context);
}

}  // namespace ostrel

// Moves the handling of received messages off the messaging library's notification
// thread: one worker per connection runs the connection's current handler on each
// queued message, one at a time, in arrival order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "foundation/threads.h"
#include "link/kivo_sender.h"

namespace ostrel {

class TAsyncKivoMsgHandler : public AQueueProcessor<TKivoMsg> {
 public:
  // The thread starts at once.
  TAsyncKivoMsgHandler(IKivoMsgHandlerProvider& AMsgHandlerProvider, IKivoMsgSender& AMsgSender);
  ~TAsyncKivoMsgHandler() override;

 protected:
  void Process(TKivoMsg& Item) override;
  void OnItemFinalize(TKivoMsg& Item) override;
  void HandleException(const std::exception& E, const std::string& Context) override;

 private:
  IKivoMsgHandlerProvider& fMsgHandlerProvider;
  IKivoMsgSender& fMsgSender;
  int32_t fDropped = 0;  // messages freed unhandled because no handler was in force
  std::atomic<int64_t> fBusySinceMs{0};  // steady clock; 0 while waiting for a message

  friend std::chrono::milliseconds MsgHandlerBusyFor();
};

// How long the busiest handler thread has been inside one message; 0 while each
// waits for its next. A supervisor tells a stuck handler from a quiet one by it.
std::chrono::milliseconds MsgHandlerBusyFor();

}  // namespace ostrel

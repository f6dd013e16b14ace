// What a message handler sees of its connection, and the handler types: a handler
// gets each received message with its sender; a factory picks the handler for a
// peer's application kind code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "link/kivo_msg.h"

namespace ostrel {

class IKivoAssbuffer {
 public:
  virtual ~IKivoAssbuffer() = default;
  virtual bool Get(uint16_t ACode, TKivoMsg& AMsg) = 0;
  virtual void Put(const TKivoMsg& AMsg) = 0;
};

class IKivoMsgSender {
 public:
  virtual ~IKivoMsgSender() = default;
  virtual IKivoAssbuffer& Assbuffer() = 0;
  virtual bool Send(TKivoMsg& AMsg) = 0;
  virtual uintptr_t GetHandle() const = 0;
  virtual std::string GetName() const = 0;
  virtual uint16_t GetAppId() const = 0;
  virtual std::string GetRemoteAddr() const = 0;
  virtual std::string Info() const = 0;
  virtual std::string ToString() const = 0;
  virtual void Disconnect() = 0;
};

// True means the message was dealt with (taken). A handler offered messages "at once"
// (on the notification thread, before the handler queue) returns true for a message
// it has handled there; the caller then frees it.
using TKivoMsgHandler = std::function<bool(TKivoMsg& Msg, IKivoMsgSender& Sender)>;
// An empty handler means "none".
using TKivoMsgHandlerFactory =
    std::function<TKivoMsgHandler(IKivoMsgSender& Sender, uint16_t AAppId)>;

class IKivoMsgHandlerProvider {
 public:
  virtual ~IKivoMsgHandlerProvider() = default;
  virtual TKivoMsgHandler GetMsgHandler() = 0;
};

}  // namespace ostrel

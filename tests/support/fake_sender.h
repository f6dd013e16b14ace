// A connection stand-in for code that is handed an IKivoMsgSender: the kernel link
// "!kernel!" of application kind 11 (or another name) with an assembly buffer of its
// own; nothing is behind it, so it takes every message and drops it.
#pragma once

#include <cstdint>
#include <string>

#include "link/kivo_assbuffer.h"
#include "link/kivo_sender.h"

namespace ostrel {

class TFakeSender : public IKivoMsgSender {
 public:
  explicit TFakeSender(std::string AName = "!kernel!");

  IKivoAssbuffer& Assbuffer() override;
  bool Send(TKivoMsg& AMsg) override;
  uintptr_t GetHandle() const override;
  std::string GetName() const override;
  uint16_t GetAppId() const override;
  std::string GetRemoteAddr() const override;
  std::string Info() const override;
  std::string ToString() const override;
  void Disconnect() override;

 private:
  const std::string fName;
  TKivoAssbuffer fBuffer{nullptr};
};

}  // namespace ostrel

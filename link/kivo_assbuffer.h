// Assembly buffer of a connection: concatenates the payloads of successive messages
// of one code into one message and hands the whole back on request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "link/kivo_sender.h"
#include "logging/log.h"

namespace ostrel {

using TKivoAssbufferLogFunc = std::function<void(const std::string& AText, TLogLevel ALevel)>;

class TKivoAssbuffer : public IKivoAssbuffer {
 public:
  explicit TKivoAssbuffer(TKivoAssbufferLogFunc ALogFunc);
  ~TKivoAssbuffer() override;
  TKivoAssbuffer(const TKivoAssbuffer&) = delete;
  TKivoAssbuffer& operator=(const TKivoAssbuffer&) = delete;

  // Appends the unread rest of AMsg to the message stored under its code; AMsg itself
  // is left as it is.
  void Put(const TKivoMsg& AMsg) override;
  // Takes the stored message for ACode out, rewound for reading; the caller owns it.
  bool Get(uint16_t ACode, TKivoMsg& AMsg) override;
  void Clear();

 private:
  void Log(const std::string& AText) const;

  std::map<uint16_t, TKivoMsg> fStorage;
  TKivoAssbufferLogFunc fLogFunc;
  std::mutex fSync;
};

}  // namespace ostrel

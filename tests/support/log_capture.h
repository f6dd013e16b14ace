// Collects the application log's lines in memory so that tests can look for them and
// wait for them; an observer can see each line on the logging thread as it comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/wait.h"

namespace ostrel {

class TLogCapture {
 public:
  // Sets up the logging front end once per process (trace level, files in a
  // temporary folder) and starts collecting.
  TLogCapture();
  ~TLogCapture();

  bool Contains(const std::string& AText) const;
  bool Wait(const std::string& AText, std::chrono::milliseconds ATimeout = test::kWaitTimeout) const;
  size_t Count(const std::string& AText) const;
  std::vector<std::string> Lines() const;
  void Clear();
  // Called with every line before the line is stored.
  void SetObserver(std::function<void(const std::string&)> AObserver);

 private:
  void Add(const std::string& AText);

  mutable std::mutex fSync;
  mutable std::condition_variable fChanged;
  std::vector<std::string> fLines;
  std::function<void(const std::string&)> fObserver;
};

}  // namespace ostrel

// Collects the application log's lines in memory so that tests can wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel {

class TLogCapture {
 public:
  // Sets up the logging front end once per process (trace level, files in a
  // temporary folder) and starts collecting.
  TLogCapture();
  ~TLogCapture();

  bool Contains(const std::string& AText) const;
  bool Wait(const std::string& AText, std::chrono::milliseconds ATimeout = std::chrono::seconds(10)) const;
  size_t Count(const std::string& AText) const;
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  void Add(const std::string& AText);

  mutable std::mutex fSync;
  mutable std::condition_variable fChanged;
  std::vector<std::string> fLines;
};

}  // namespace ostrel

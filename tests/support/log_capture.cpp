/*
 * Collects log lines in memory for tests. The constructor prepares the logging front end once per
 * process and installs a logger output that passes each line to Add. Add shows the line to an
 * optional observer, stores it and wakes any waiter. Count, Lines and Wait all read that one list
 * under one mutex.
 */
#include "tests/support/log_capture.h"

#include <unistd.h>

#include <filesystem>
#include <utility>

#include "foundation/date_time.h"
#include "logging/log.h"
#include "logging/logger.h"

namespace ostrel {

TLogCapture::TLogCapture() {
  // A function-local static runs its initializer exactly once, even with several captures or
  // threads, so the log folder (named by process id) and TLog's setup happen a single time per
  // process.
  static const bool ready = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("ss-test-log-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    TLog::Create("ss", Now());
    TLog::Init(dir.string() + "/");
    return true;
  }();
  (void)ready;
  TLog::SetLevel(llTrace);
  // The output lambda captures this; the destructor installs an empty output so the logger stops
  // calling into the capture.
  TLogger::SetOutput([this](const std::string&, const std::string& AText, TLoggerChannel) {
    Add(AText);
  });
}

TLogCapture::~TLogCapture() { TLogger::SetOutput({}); }

void TLogCapture::Add(const std::string& AText) {
  // The observer is copied under the lock and called without it, so an observer may call Count,
  // Contains or SetObserver without deadlocking on fSync; a line becomes visible to Wait only
  // after the observer returns.
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(fSync);
    observer = fObserver;
  }
  if (observer) observer(AText);
  {
    std::lock_guard lock(fSync);
    fLines.push_back(AText);
  }
  fChanged.notify_all();
}

void TLogCapture::SetObserver(std::function<void(const std::string&)> AObserver) {
  std::lock_guard lock(fSync);
  fObserver = std::move(AObserver);
}

bool TLogCapture::Contains(const std::string& AText) const { return Count(AText) > 0; }

size_t TLogCapture::Count(const std::string& AText) const {
  std::lock_guard lock(fSync);
  size_t n = 0;
  for (const auto& line : fLines)
    if (line.find(AText) != std::string::npos) ++n;
  return n;
}

bool TLogCapture::Wait(const std::string& AText, std::chrono::milliseconds ATimeout) const {
  std::unique_lock lock(fSync);
  // Already stored lines satisfy the predicate at once, so call Clear first when only new lines
  // should count.
  return fChanged.wait_for(lock, ATimeout, [&] {
    for (const auto& line : fLines)
      if (line.find(AText) != std::string::npos) return true;
    return false;
  });
}

std::vector<std::string> TLogCapture::Lines() const {
  std::lock_guard lock(fSync);
  return fLines;
}

void TLogCapture::Clear() {
  std::lock_guard lock(fSync);
  fLines.clear();
}

}  // namespace ostrel

// The process's own figures for supervision, read from /proc/self: resident and
// virtual memory, processor time, threads, open and allowed file descriptors, start
// time. Each is missing when it cannot be read.
#pragma once

#include <cstdint>
#include <optional>

namespace ostrel {

struct TProcessStats {
  std::optional<uint64_t> fResidentBytes, fVirtualBytes;
  std::optional<double> fCpuSeconds, fStartTimeSeconds;  // start: since the Unix epoch
  std::optional<int64_t> fThreads, fOpenFds, fMaxFds;
};

TProcessStats ReadProcessStats();

}  // namespace ostrel

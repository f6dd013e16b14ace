// The /metrics endpoint for monitoring systems: the application's counters, the
// kernel link's and the interpreters' state and the process's own figures in the
// Prometheus text format, served over HTTP by prometheus-cpp's exposer on a small,
// bounded pool of threads. Off unless the key -metrics:[<address>:]<port> is given.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/server_counters.h"

namespace prometheus {
class Exposer;
class Collectable;
}  // namespace prometheus

namespace ostrel {

struct TMetricsAddress {
  std::string fHost = "127.0.0.1";
  int fPort = 0;
  // "127.0.0.1:9464", "[::1]:9464"
  std::string ListenText() const;
};

// "[<address>:]<port>" (an IPv6 address in brackets); empty with AError set when the
// value cannot be used.
std::optional<TMetricsAddress> ParseMetricsAddress(const std::string& AValue, std::string* AError);

// The whole text a scrape returns (for tests and the endpoint alike).
std::string MetricsText(const TServerCounters& ACounters);

class TMetricsEndpoint {
 public:
  explicit TMetricsEndpoint(const TServerCounters& ACounters);
  ~TMetricsEndpoint();
  TMetricsEndpoint(const TMetricsEndpoint&) = delete;
  TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

  // Serves GET /metrics at AAddress; the warning to log when it cannot (the port is
  // in use, the address is not this machine's), empty when it serves.
  std::string Start(const TMetricsAddress& AAddress);
  void Stop();
  // The port it listens on (the one given, or the system's choice for port 0); 0 when off.
  int Port() const;

 private:
  std::shared_ptr<prometheus::Collectable> fCollector;
  std::unique_ptr<prometheus::Exposer> fExposer;
};

// The key -metrics: starts AEndpoint when it is given; a value that cannot be used or
// an endpoint that cannot start is a warning in the log, and the server runs on.
void StartMetricsFromCommandLine(TMetricsEndpoint& AEndpoint);

}  // namespace ostrel

// A plain TCP client for the tests of the metrics endpoint: a free port, one request
// and its whole answer, the metrics text checked by Prometheus's own promtool, and a
// sample's value read back from the text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeTcpPort();
// A socket connected to 127.0.0.1:APort, or -1; without AWait, a non-blocking socket
// whose connection may still be on its way.
int ConnectLocal(uint16_t APort, bool AWait = true);
// Sends ARequest and reads until the peer closes or ATimeout passes; the bytes read.
std::string HttpExchange(uint16_t APort, const std::string& ARequest,
                         std::chrono::milliseconds ATimeout = std::chrono::seconds(10));
// The status code of an HTTP answer ("HTTP/1.1 404 ..." gives 404), 0 when none.
int HttpStatus(const std::string& AAnswer);
// The body after the header; "" when there is none.
std::string HttpBody(const std::string& AAnswer);
// GET APath; the whole answer.
std::string HttpGet(uint16_t APort, const std::string& APath);

// promtool's path, empty when it is not installed.
std::string PromtoolPath();
// Runs "promtool check metrics" on AText: its exit code and output.
int PromtoolCheck(const std::string& AText, std::string& AOutput);
// Runs "promtool check rules" on the rule file APath: its exit code and output.
int PromtoolCheckRules(const std::string& APath, std::string& AOutput);

// The value of the sample ASample ("name" or "name{label=\"x\",...}" exactly as the
// text writes it) in a metrics text.
std::optional<double> SampleValue(const std::string& AText, const std::string& ASample);

}  // namespace ostrel::test

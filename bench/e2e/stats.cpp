// Percentiles and figure lines.
#include "bench/e2e/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace ostrel {

// Samples are taken by value so sorting leaves the caller's vector alone. With 200 samples at 99,
// rank is ceil(198) = 198, giving index 197. A percent of 0 is clamped to index 0, and one over
// 100 is clamped to the last sample.
double Percentile(std::vector<double> ASamples, double APercent) {
  if (ASamples.empty()) return 0;
  std::sort(ASamples.begin(), ASamples.end());
  const double rank = std::ceil(APercent / 100.0 * static_cast<double>(ASamples.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return ASamples[std::min(index, ASamples.size() - 1)];
}

double Mean(const std::vector<double>& ASamples) {
  if (ASamples.empty()) return 0;
  return std::accumulate(ASamples.begin(), ASamples.end(), 0.0) /
         static_cast<double>(ASamples.size());
}

void PrintFigure(const std::string& AKey, double AValue) {
  // %.6g keeps six significant digits; the flush makes each line appear at once even when stdout
  // is a pipe.
  std::printf("%s %.6g\n", AKey.c_str(), AValue);
  std::fflush(stdout);
}

void PrintSummary(const std::string& AKey, const std::vector<double>& ASamples) {
  PrintFigure(AKey + ".p50", Percentile(ASamples, 50));
  PrintFigure(AKey + ".p99", Percentile(ASamples, 99));
  PrintFigure(AKey + ".mean", Mean(ASamples));
}

}  // namespace ostrel

// Figures of the end-to-end benchmark: percentiles of samples and the "key value"
// lines every benchmark program prints for the report.
#pragma once

#include <string>
#include <vector>

namespace ostrel {

// The APercent-th percentile (nearest rank) of ASamples; 0 for no samples.
double Percentile(std::vector<double> ASamples, double APercent);
double Mean(const std::vector<double>& ASamples);

// Prints "AKey AValue" on standard output.
void PrintFigure(const std::string& AKey, double AValue);
// Prints AKey.p50, AKey.p99 and AKey.mean of ASamples.
void PrintSummary(const std::string& AKey, const std::vector<double>& ASamples);

}  // namespace ostrel

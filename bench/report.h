// What every benchmark program prints after Google Benchmark's own table: one
// line for each figure, beside the floor it was measured against in the same
// run and the target it is held to.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zi::bench {

struct Line {
  std::string what;
  std::string figure;
  std::string floor;   // empty when the figure has none
  std::string ratio;   // figure / floor, or what the target compares
  std::string target;
};

// Remembers a line for the summary; a later line with the same `what` replaces it.
void report(Line line);

// Google Benchmark's main; then `cleanup` (what the benchmarks kept between
// them), then the summary of the lines reported.
int run_benchmarks(int argc, char** argv, const std::function<void()>& cleanup = {});

// Formatting for the summary.
std::string ms(double seconds);
std::string times(double ratio);

double median(std::vector<double> values);

// Seconds since `start` on the steady clock.
inline double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zi::bench

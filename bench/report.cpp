/*
 * Collects summary lines from the benchmarks in one process-wide list guarded by a mutex, and
 * prints them as an aligned table once Google Benchmark has finished. report may be called from
 * any benchmark thread. run_benchmarks runs the benchmarks, then the caller's cleanup, then the
 * table, so lines reported during cleanup still appear. ms, times and median turn raw measurements
 * into the figure strings.
 */
#include "report.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace zi::bench {
namespace {

std::mutex lines_mutex;
std::vector<Line> lines;

}  // namespace

// A linear search by `what` keeps a replaced line in its first position, so the table order is the
// order in which each figure was first reported.
void report(Line line) {
  std::lock_guard lock(lines_mutex);
  for (auto& l : lines) {
    if (l.what == line.what) {
      l = std::move(line);
      return;
    }
  }
  lines.push_back(std::move(line));
}

std::string ms(double seconds) {
  char buf[32];
  const double v = seconds * 1000;
  // Below 10 ms three decimals are kept: 0.0042 s gives "4.200 ms", while 0.25 s gives "250 ms".
  std::snprintf(buf, sizeof buf, v < 10 ? "%.3f ms" : "%.0f ms", v);
  return buf;
}

std::string times(double ratio) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", ratio);
  return buf;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // An odd count takes the middle value ({3,1,2} gives 2); an even count averages the two middle
  // values ({4,1,3,2} gives 2.5).
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int run_benchmarks(int argc, char** argv, const std::function<void()>& cleanup) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (cleanup) cleanup();
  std::lock_guard lock(lines_mutex);
  if (lines.empty()) return 0;
  // The minimum widths are the lengths of the header words, so the headers always fit.
  std::size_t w[4] = {4, 6, 5, 5};
  for (const auto& l : lines) {
    w[0] = std::max(w[0], l.what.size());
    w[1] = std::max(w[1], l.figure.size());
    w[2] = std::max(w[2], l.floor.size());
    w[3] = std::max(w[3], l.ratio.size());
  }
  auto row = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                 const std::string& e) {
    std::printf("%-*s  %*s  %*s  %*s  %s\n", static_cast<int>(w[0]), a.c_str(), static_cast<int>(w[1]), b.c_str(),
                static_cast<int>(w[2]), c.c_str(), static_cast<int>(w[3]), d.c_str(), e.c_str());
  };
  std::printf("\n");
  row("what", "figure", "floor", "ratio", "target");
  // The target column comes last and is not padded.
  for (const auto& l : lines) row(l.what, l.figure, l.floor.empty() ? "-" : l.floor, l.ratio, l.target);
  std::fflush(stdout);
  return 0;
}

}  // namespace zi::bench

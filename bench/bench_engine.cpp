// What each new photo costs the scan pass: its fingerprint, of a small and of
// the largest photo taken. (The status snapshot has bench_status.)
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "scan/scan.h"
#include "support.h"

namespace {

void BM_Fingerprint(benchmark::State& state) {
  zi::bench::TempFolder dir;
  const auto path = dir / "photo.jpg";
  {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int64_t i = 0; i < state.range(0); ++i) out.write(chunk.data(), chunk.size());
  }
  for (auto _ : state) benchmark::DoNotOptimize(zi::scan::fingerprint(path.string()));
}
BENCHMARK(BM_Fingerprint)->Arg(1)->Arg(25)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The storage upload: 12 photos of 20 MiB, 3 in flight, posted as the
// program posts them (engine::send_to_storage, multipart form with the slot's
// fields and the file) to a local HTTP/1.1 sink, beside `curl --parallel
// --parallel-max 3` posting the same forms to the same sink in the same rounds.
//
// BM_StorageUpload: wall time of the 12 uploads; counters give curl's time,
// the throughput ratio (curl's time / ours: >= 0.9 is the target) and the
// ratio of CPU seconds.
// BM_UploadMemory: the peak memory of a fresh process that uploads 3 photos at
// once, above the peak of the same process that uploads nothing; curl's peak
// for the same 3 uploads beside it.
//
// The sink and the memory probes are this program started again with
// --sink or --memory-probe, so their figures are their own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/http/client.h"
#include "engine/send.h"
#include "http_sink.h"
#include "report.h"
#include "runtime/runtime.h"
#include "support.h"

extern char** environ;

namespace zi::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPhotos = 12;
constexpr int kInFlight = 3;
constexpr std::size_t kPhotoBytes = 20u << 20;

// ---- the photos and their slots

struct Batch {
  std::vector<FileRow> rows;
  std::vector<Slot> slots;
  std::vector<std::string> names;
};

// The fields a storage slot typically carries: a key, a signed policy and its signature.
nlohmann::json slot_fields(int i) {
  std::string policy;
  for (int k = 0; policy.size() < 720; ++k) policy += "eyJleHBpcmF0aW9uIjoiMjAyNC0wNi0wMVQxMjowMDowMFoi" + std::to_string(k);
  return {{"key", "events/ev4711/originals/3f2a9c1e-" + std::to_string(1000 + i) + ".jpg"},
          {"content-type", "image/jpeg"},
          {"credential", "STORAGEKEY/20240601/eu-central-1/storage/request"},
          {"date", "20240601T120000Z"},
          {"policy", policy},
          {"signature", std::string(64, 'a' + i % 6)}};
}

Batch make_batch(const std::filesystem::path& dir, int count, unsigned short port) {
  Batch b;
  std::uint64_t x = 0x12345678;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", 1000 + i);
    const auto path = dir / name;
    if (!std::filesystem::exists(path)) {
      // Camera files hardly compress; random bytes are as close.
      std::string bytes(kPhotoBytes, '\0');
      for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&bytes[k], &x, 8);
      }
      std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    FileRow row{1000 + i, path.string(), static_cast<std::int64_t>(kPhotoBytes), "ev4711", "queued", ""};
    // The upload sends a photo only while it still has its recorded size and mtime.
    struct stat st {};
    if (::stat(row.path.c_str(), &st) == 0) row.mtime = st.st_mtime;
    b.rows.push_back(std::move(row));
    b.slots.push_back(Slot{"uuid-" + std::to_string(i),
                           "http://127.0.0.1:" + std::to_string(port) + "/storage/" + std::to_string(i),
                           slot_fields(i)});
    b.names.push_back(name);
  }
  return b;
}

// ---- the program's side: three workers, as the upload pass runs them

asio::awaitable<void> worker(runtime::Runtime& rt, http::Client& client, const Batch& b, std::size_t& next,
                             int& failures) {
  while (next < b.rows.size()) {
    const std::size_t i = next++;
    auto sent = co_await engine::send_to_storage(rt, client, b.rows[i], b.slots[i], b.names[i]);
    if (!sent) ++failures;
  }
}

asio::awaitable<int> send_all(runtime::Runtime& rt, http::Client& client, const Batch& b) {
  std::size_t next = 0;
  int failures = 0;
  using namespace asio::experimental::awaitable_operators;
  co_await (worker(rt, client, b, next, failures) && worker(rt, client, b, next, failures) &&
            worker(rt, client, b, next, failures));
  co_return failures;
}

// The number of uploads that failed.
int upload(runtime::Runtime& rt, http::Client& client, const Batch& b) {
  static_assert(kInFlight == 3, "send_all runs three workers");
  auto done = asio::co_spawn(asio::make_strand(rt.executor()), send_all(rt, client, b), asio::use_future);
  return done.get();
}

// ---- child processes

struct Finished {
  int status = -1;
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
  long peak_kb = 0;  // the largest VmHWM seen while it ran
  std::string out;
};

// VmHWM of a running process in kB; 0 once it is gone. (The rusage of a child
// cannot serve: its peak includes the parent's from before the exec.)
long vm_hwm(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Starts argv (a path, not looked up) with standard output on a pipe.
pid_t start(const std::vector<std::string>& argv, int& out_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out_fd = fds[0];
  return pid;
}

Finished run(const std::vector<std::string>& argv) {
  Finished f;
  const auto started = Clock::now();
  int out = -1;
  const pid_t pid = start(argv, out);
  if (pid < 0) return f;
  std::atomic<bool> ended{false};
  std::thread sampler([&] {
    // The high-water mark only grows: the last reading is the peak, give or
    // take what the last few milliseconds added.
    for (; !ended; std::this_thread::sleep_for(std::chrono::milliseconds(2)))
      f.peak_kb = std::max(f.peak_kb, vm_hwm(pid));
  });
  char buf[4096];
  for (ssize_t n; (n = ::read(out, buf, sizeof buf)) != 0;) {
    if (n > 0) f.out.append(buf, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(out);
  int status = 0;
  rusage usage{};
  ::waitid(P_PID, pid, nullptr, WEXITED | WNOWAIT);  // ended, not yet reaped: its pid stays its own
  ended = true;
  sampler.join();
  ::wait4(pid, &status, 0, &usage);
  f.wall = since(started);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  f.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  return f;
}

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The sink, in a process of its own for the length of the benchmarks.
class SinkProcess {
 public:
  SinkProcess() {
    int out = -1;
    pid_ = start({self(), "--sink", std::to_string(::getpid())}, out);
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    port_ = static_cast<unsigned short>(std::atoi(line.c_str()));
  }
  ~SinkProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  unsigned short port() const { return port_; }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

SinkProcess& sink() {
  static SinkProcess s;
  return s;
}

TempFolder& photos() {
  static TempFolder dir;
  return dir;
}

// curl posting the batch's forms, 3 at a time.
std::vector<std::string> curl_command(const Batch& b) {
  std::vector<std::string> argv{"/usr/bin/curl", "--parallel", "--parallel-max", std::to_string(kInFlight),
                                "--silent", "--show-error"};
  for (std::size_t i = 0; i < b.rows.size(); ++i) {
    if (i > 0) argv.push_back("--next");
    for (const char* a : {"--fail", "--no-progress-meter", "--output", "/dev/null"}) argv.push_back(a);
    for (const auto& [key, value] : b.slots[i].fields.items()) {
      argv.push_back("--form-string");
      argv.push_back(key + "=" + value.get<std::string>());
    }
    argv.push_back("--form");
    argv.push_back("file=@" + b.rows[i].path + ";filename=" + b.names[i] + ";type=image/jpeg");
    argv.push_back(b.slots[i].url);
  }
  return argv;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

void BM_StorageUpload(benchmark::State& state) {
  if (!std::filesystem::exists("/usr/bin/curl")) {
    state.SkipWithError("curl is not installed (scripts/install-deps)");
    return;
  }
  const Batch batch = make_batch(photos().path(), kPhotos, sink().port());
  const auto curl = curl_command(batch);
  runtime::Runtime rt(2, 4);  // as the program's runtime
  http::Client client;
  std::vector<double> ours, theirs, our_cpu, their_cpu;
  if (upload(rt, client, batch) != 0 || run(curl).status != 0) {  // warms both, and checks the sink answers
    state.SkipWithError("an upload failed");
    return;
  }
  for (auto _ : state) {
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    const int failed = upload(rt, client, batch);
    ours.push_back(since(start));
    our_cpu.push_back(cpu_seconds() - cpu);
    state.SetIterationTime(ours.back());
    const Finished c = run(curl);
    theirs.push_back(c.wall);
    their_cpu.push_back(c.cpu);
    if (failed || c.status != 0) state.SkipWithError("an upload failed");
  }
  const double o = median(ours), t = median(theirs);
  const double mib = kPhotos * (kPhotoBytes >> 20);
  state.counters["curl_ms"] = t * 1000;
  state.counters["x_curl_throughput"] = t / o;
  state.counters["x_curl_cpu"] = median(our_cpu) / median(their_cpu);
  char figure[64], floor[64];
  std::snprintf(figure, sizeof figure, "%.0f MiB/s", mib / o);
  std::snprintf(floor, sizeof floor, "%.0f MiB/s", mib / t);
  report({"storage upload, 12 x 20 MiB, 3 in flight (throughput)", figure, floor, times(t / o), ">= 0.90x curl"});
  report({"storage upload, CPU seconds", ms(median(our_cpu)), ms(median(their_cpu)),
          times(median(our_cpu) / median(their_cpu)), "-"});
}
BENCHMARK(BM_StorageUpload)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

// The child's peak resident memory in kB, from its own account.
long peak_of(const Finished& f) {
  const auto at = f.out.find("VmHWM:");
  return f.status == 0 && at != std::string::npos ? std::atol(f.out.c_str() + at + 6) : -1;
}

void BM_UploadMemory(benchmark::State& state) {
  const Batch batch = make_batch(photos().path(), kInFlight, sink().port());
  const std::string port = std::to_string(sink().port());
  long idle = -1, busy = -1, curl = -1;
  for (auto _ : state) {
    idle = peak_of(run({self(), "--memory-probe", photos().path().string(), port, "0"}));
    busy = peak_of(run({self(), "--memory-probe", photos().path().string(), port, std::to_string(kInFlight)}));
    const Finished c = run(curl_command(batch));
    curl = c.status == 0 ? c.peak_kb : -1;
    state.SetIterationTime(1);
  }
  if (idle < 0 || busy < 0 || curl < 0) {
    state.SkipWithError("a probe failed");
    return;
  }
  auto mb = [](long kb) { return kb * 1024.0 / 1e6; };
  state.counters["idle_MB"] = mb(idle);
  state.counters["upload_MB"] = mb(busy);
  state.counters["above_idle_MB"] = mb(busy - idle);
  state.counters["curl_MB"] = mb(curl);
  char figure[64], floor[64];
  std::snprintf(figure, sizeof figure, "%.1f MB above idle", mb(busy - idle));
  std::snprintf(floor, sizeof floor, "curl %.1f MB", mb(curl));
  report({"storage upload, 3 x 20 MiB at once, peak memory", figure, floor, "", "< 40 MB above idle"});
}
BENCHMARK(BM_UploadMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// --memory-probe DIR PORT COUNT: the program's runtime and HTTP client, then
// COUNT of the photos in DIR uploaded at once; prints the process's VmHWM line.
int memory_probe(const std::filesystem::path& dir, unsigned short port, int count) {
  {
    runtime::Runtime rt(2, 4);
    http::Client client;
    const Batch batch = make_batch(dir, count, port);
    if (count > 0 && upload(rt, client, batch) != 0) return 1;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) std::printf("%s\n", line.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace zi::bench

int main(int argc, char** argv) {
  using namespace zi::bench;
  if (argc >= 2 && std::strcmp(argv[1], "--sink") == 0) {
    // --sink PID: ends with the benchmark program PID that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (argc == 3 && ::getppid() != std::atoi(argv[2])) return 1;
    return run_sink(4, [](unsigned short port) { std::printf("%u\n", port), std::fflush(stdout); });
  }
  if (argc == 5 && std::strcmp(argv[1], "--memory-probe") == 0)
    return memory_probe(argv[2], static_cast<unsigned short>(std::atoi(argv[3])), std::atoi(argv[4]));
  return run_benchmarks(argc, argv);
}

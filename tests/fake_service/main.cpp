// fake-zezevid: the fake service as a program, for trying the uploader without an
// account. Prints its base URL on the first line, then one line per request, and
// serves the happy path until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>

#include "fake_service/fake_service.h"

int main(int argc, char** argv) {
  zi::testing::FakeService::Options options;
  options.record = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--port N]\n", argv[0]);
      return 2;
    }
  }
  // The fake's thread inherits this mask, so the signals reach sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zi::testing::FakeService fake(options);
  fake.on_received([](const zi::testing::Received& r) {
    std::printf("%s %s\n", r.method.c_str(), r.target.c_str());
    std::fflush(stdout);
  });
  std::printf("%s\n", fake.base_url().c_str());
  std::printf("Start the uploader with DUVODED_IRI_ZIR=%s and connect with the link\n",
              fake.base_url().c_str());
  std::printf("  %s/e/zv_demo_upload_link_0001\n", fake.base_url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  fake.stop();
  return 0;
}

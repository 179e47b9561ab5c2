// A fast local HTTP/1.1 server that takes any request, reads its body to the
// end and drops it, and answers 204 on a kept-alive connection: what the
// storage upload is measured against, without a slow server judging it.
#pragma once

#include <functional>

namespace zi::bench {

// Listens on 127.0.0.1 on a free port, calls on_ready with it, and serves with
// `threads` threads until the process ends. Gives 1 when it cannot listen.
int run_sink(int threads, const std::function<void(unsigned short port)>& on_ready);

}  // namespace zi::bench

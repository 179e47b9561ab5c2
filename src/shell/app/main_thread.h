// Carrying work from other threads to the main thread, where GTK lives.
#pragma once

#include <functional>

namespace zi::shell {

// Marks the calling thread as the main thread; called once by run().
void mark_main_thread();
bool on_main_thread();

// Runs fn on the main thread later, in the order posted; not waited for.
void post_to_main(std::function<void()> fn);

// Runs fn on the main thread and waits until it has run (at once when called
// on the main thread). Gives up waiting, without running fn, once the main
// loop has ended.
void call_on_main(const std::function<void()>& fn);

// Called by run() when the main loop has ended: later calls no longer wait.
void main_loop_ended();

}  // namespace zi::shell

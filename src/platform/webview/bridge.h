// The command bridge between the page and the host: what a call carries, and
// the one-shot answer that travels back to the page's promise.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "common/expected.h"

namespace zi::platform {

// Who is calling: the label of the window whose page made the call, and
// whether that page is the application's own (served from the asset scheme).
struct CallContext {
  std::string window_label;
  bool local_page = false;
};

// The answer to one call. Copies share one answer: the first call of any copy
// answers the page, later ones are ignored. It may be called on any thread; the
// page is answered on the main thread. When the last copy is dropped without an
// answer, the page's promise is rejected with kUnansweredText.
class Reply {
 public:
  using Answer = Expected<nlohmann::ordered_json, std::string>;
  static constexpr const char* kUnansweredText = "The command ended without an answer.";

  // Resolves the page's promise with `answer`'s value, or rejects it with an
  // Error whose message is exactly the error text.
  void operator()(Answer answer) const;
  void resolve(nlohmann::ordered_json value) const { (*this)(Answer(std::move(value))); }
  void reject(std::string message) const { (*this)(unexpected(std::move(message))); }

  // `sink` receives the one answer on the main thread (the thread that runs
  // GLib's default main context); the web view's sink answers the page.
  using Sink = std::function<void(Answer)>;
  explicit Reply(Sink sink);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The application's side of the bridge, called on the main thread for every
// well-formed message: {cmd: <text>, args: <object, {} when absent>}.
using CommandHandler =
    std::function<void(const CallContext& ctx, std::string cmd, nlohmann::json args, Reply reply)>;

}  // namespace zi::platform

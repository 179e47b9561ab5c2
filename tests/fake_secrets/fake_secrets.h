// The stand-in Secret Service (zi-fake-secrets) from a test: started here or
// by the test bus on demand, its stored item and the calls it was asked.
// Everything lives in the session's home, where every copy of it looks.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/dbus_session.h"
#include "common/wait.h"

namespace zi::testing {

struct FakeSecretsOptions {
  bool locked = false;  // until SIGUSR1
  bool no_alias = false;  // "default" names no collection
  int exit_after = 0;   // seconds after the first call; 0: runs until stopped
  bool locked_vault = false;    // a second collection, locked
  bool confirm_access = false;  // the item is listed locked until an Unlock of it is allowed
  bool confirm_writes = false;  // CreateItem answers with a prompt
};

// Its command line, which is also what the bus runs for a .service file.
inline std::string fake_secrets_command(FakeSecretsOptions options = {}) {
  std::string command = ZI_FAKE_SECRETS;
  if (options.locked) command += " --locked";
  if (options.no_alias) command += " --no-alias";
  if (options.locked_vault) command += " --locked-vault";
  if (options.confirm_access) command += " --confirm-access";
  if (options.confirm_writes) command += " --confirm-writes";
  if (options.exit_after > 0) command += " --exit-after " + std::to_string(options.exit_after);
  return command;
}

// The bus starts an unlocked copy when a call is made to the secret service.
inline ActivatableService fake_secrets_on_demand() {
  return {"org.freedesktop.secrets", fake_secrets_command()};
}

class FakeSecrets {
 public:
  explicit FakeSecrets(const DbusSession& session) : folder_(session.home() / "fake-secrets") {
    std::filesystem::create_directories(folder_);
  }

  // Starts a copy and waits until it serves the name.
  bool start(FakeSecretsOptions options = {}) {
    std::vector<std::string> argv;
    std::istringstream words(fake_secrets_command(options));
    for (std::string word; words >> word;) argv.push_back(word);
    child_ = ChildProcess::start(argv, {}, folder_ / "stand-in.log");
    return child_.started() &&
           wait_until([&] { return DbusSession::name_has_owner("org.freedesktop.secrets") || child_.poll(); }) &&
           !child_.poll();
  }
  // As the user typing the password, and allowing every prompt shown.
  void unlock() { ::kill(child_.pid(), SIGUSR1); }
  // As the user closing every prompt shown.
  void dismiss() { ::kill(child_.pid(), SIGUSR2); }
  ChildProcess& process() { return child_; }

  // An item stored before the test, as by an earlier run.
  void seed(const std::string& service, const std::string& account, const std::string& secret) {
    nlohmann::json item{{"attributes", {{"service", service}, {"account", account}}},
                        {"label", service},
                        {"secret", secret},
                        {"content_type", "text/plain"}};
    std::ofstream(folder_ / "item.json") << item.dump();
  }
  // The item's secret, when there is an item.
  std::optional<std::string> item() const {
    std::ifstream in(folder_ / "item.json");
    auto item = nlohmann::json::parse(in, nullptr, false);
    if (!item.is_object()) return std::nullopt;
    return item.value("secret", "");
  }
  // Every call it was asked, one a line.
  std::string log() const { return read_text_file(folder_ / "calls.log"); }
  // How often it was asked `call` ("Service.Unlock", "Prompt.Prompt", "Collection.CreateItem"), or
  // asked to unlock an object ("Unlock.object PATH").
  int calls(const std::string& call) const {
    std::ifstream in(folder_ / "calls.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == call;
    return n;
  }

 private:
  std::filesystem::path folder_;
  ChildProcess child_;
};

}  // namespace zi::testing

// The upload engine: the catalogue, the service client, the upload tokens, the
// paused flag, the notice, the session counter and the card photo counts, with
// the scan and upload tasks that work on them.
//
// Locks: the store, notice, card-count and token locks each guard one field and
// are held for one short step. Only status() holds several, always in the order
// store, card-count, notice. No lock is held across a network request, a file
// read, a folder walk or a timer.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/error.h"
#include "common/expected.h"
#include "common/token_map.h"
#include "runtime/runtime.h"
#include "scan/scan.h"
#include "store/rows.h"
#include "store/store.h"

namespace zi {

// A mounted memory card that is not a source yet.
struct Card {
  std::string path;  // its DCIM folder, as text
  std::string name;  // the volume name
  std::uint64_t photos = 0;
};

// The one picture of the engine that the window and the tray read.
struct Status {
  std::vector<ConnectionRow> connections;
  bool paused = false;
  std::string notice;
  Counts counts;
  std::uint64_t session_uploaded = 0;
  std::vector<Source> sources;
  std::vector<Card> cards;
  std::vector<FileRow> recent;

  // Compact JSON with the eight members in field order.
  std::string to_json() const;
};

void to_json(nlohmann::ordered_json& j, const Card& c);

// Compact JSON of a connection: the body of the connect command's answer.
std::string connection_json(const Connection& c);

// Where the engine looks and how often; tests shorten the pauses.
struct EngineOptions {
  // Folders under which memory cards are mounted (each entry is a volume).
  std::vector<std::filesystem::path> volume_roots;
  http::Options http{};
  std::chrono::steady_clock::duration scan_pause = std::chrono::seconds(4);
  std::chrono::steady_clock::duration idle_wait = std::chrono::milliseconds(1500);
  // The monotonic clock by which the scan pass times how long a file stayed
  // unchanged and when it last walked a folder whole; tests drive their own.
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
    return std::chrono::steady_clock::now();
  };
};


class Engine : public std::enable_shared_from_this<Engine> {
 public:
  using Options = EngineOptions;

  // Access to the catalogue under the store lock, until it goes out of scope.
  class StoreAccess {
   public:
    Store* operator->() { return store_; }
    Store& operator*() { return *store_; }

   private:
    friend class Engine;
    StoreAccess(std::mutex& m, Store& s) : lock_(m), store_(&s) {}
    std::unique_lock<std::mutex> lock_;
    Store* store_;
  };

  // Opens the catalogue in data_dir and makes the engine; the tasks run on rt
  // once start() is called. Fails with "Could not open the uploader's data: "
  // and the catalogue's error.
  static Expected<std::shared_ptr<Engine>, std::string> create(const std::filesystem::path& data_dir,
                                                               std::string api_base,
                                                               runtime::Runtime& rt,
                                                               Options options = {});

  // Starts the scan task, then the upload task, detached on the runtime.
  void start();

  StoreAccess store();
  void set_notice(std::string_view text);
  void set_paused(bool paused);
  void set_tokens(TokenMap tokens);
  TokenMap tokens() const;
  // Forgets the event's token, then its queued and failed files, its sources
  // and its connection; a failing statement ends that sequence silently.
  void disconnect(const std::string& event_code);

  bool paused() const { return paused_.load(); }
  std::uint64_t session_uploaded() const { return session_uploaded_.load(); }
  std::string notice() const;

  Status status();

  // Checks the link with the service and records the event; an error text for
  // the user otherwise.
  asio::awaitable<Expected<Connection, std::string>> connect(std::string link);

  // One scan pass (blocking: walks folders and hashes files).
  void scan();
  // Test seam: the next scan pass finds the folder watches' waiting events
  // lost, as after an overflow of their queue.
  void lose_watch_events();
  // One upload pass; the number of files it handled.
  asio::awaitable<std::size_t> upload_pass();

  // One storage upload of a batch row to its slot.
  asio::awaitable<Expected<void, ApiError>> send(const FileRow& row, const Slot& slot,
                                                 const std::string& file_name);
  // Records a failed attempt for each row: back-off for a passing error, failed otherwise.
  void give_up_for_now(const std::vector<FileRow>& rows, const ApiError& error);
  // Shows the error as the notice when it is a turned-off link or passing.
  void note(const ApiError& error);
  // The event's link no longer works: connection inactive, notice, rows back to queued.
  void link_off(const std::string& event_code, const std::vector<FileRow>& rows);

  runtime::Runtime& runtime() { return rt_; }
  const Options& options() const { return options_; }
  const Api& api() const { return api_; }

 private:
  Engine(Store store, std::string api_base, runtime::Runtime& rt, Options options);

  std::vector<scan::CardEntry> mounted_cards() const;

  // What the scan pass keeps from one pass to the next (folder watches, files
  // left for a later pass); used by scan() alone.
  struct ScanMemory;
  struct ScanMemoryDeleter {
    void operator()(ScanMemory* memory) const;
  };
  static ScanMemory* new_scan_memory();

  runtime::Runtime& rt_;
  const Options options_;
  const Api api_;

  std::mutex store_mutex_;
  Store store_;
  mutable std::mutex notice_mutex_;
  std::string notice_;
  std::mutex cards_mutex_;
  std::map<std::string, std::uint64_t> cards_;
  mutable std::mutex tokens_mutex_;
  TokenMap tokens_;
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> session_uploaded_{0};
  std::unique_ptr<ScanMemory, ScanMemoryDeleter> scan_memory_{new_scan_memory()};
};

// The two background tasks; each keeps its reference to the engine for good.
asio::awaitable<void> scan_loop(std::shared_ptr<Engine> engine);
asio::awaitable<void> upload_loop(std::shared_ptr<Engine> engine);

}  // namespace zi

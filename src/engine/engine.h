// The upload engine: the catalogue, the service client, the upload tokens, the
// paused flag, the notice, the session counter and the card photo counts, with
// the scan and upload tasks that work on them.
//
// Locks: the store, notice, card-count and token locks each guard one field and
// are held for one short step; none is held while another is taken. No lock is
// held across a network request, a file read, a folder walk or a timer.
//
// The status snapshot reads the catalogue through a read-only connection of its
// own, in one read transaction, so it never holds the store lock: commands and
// passes go on while it is computed. It is kept and answered again as long as
// nothing it shows has changed.
#pragma once

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/error.h"
#include "common/expected.h"
#include "common/token_map.h"
#include "engine/send.h"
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

// A snapshot with its JSON text, made once and shared by every call it answers.
struct StatusAnswer {
  Status status;
  std::string json;
};
using StatusReply = std::function<void(std::shared_ptr<const StatusAnswer>)>;

// Compact JSON of a connection: the body of the connect command's answer.
std::string connection_json(const Connection& c);

// Where the engine looks and how often; tests shorten the pauses.
struct EngineOptions {
  // Folders under which memory cards are mounted (each entry is a volume).
  std::vector<std::filesystem::path> volume_roots;
  http::Options http{};
  std::chrono::steady_clock::duration scan_pause = std::chrono::seconds(4);
  std::chrono::steady_clock::duration idle_wait = std::chrono::milliseconds(1500);
  // Runs on the snapshot's thread just before a snapshot that is not the kept
  // one reads the catalogue; tests hold a snapshot there.
  std::function<void()> before_snapshot;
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
  // The notice shows the latest message of the causes that stand, one message
  // per cause: the service's answers (note, link_off), the catalogue (wrote)
  // and the shell's own (this one: the keyring). Each cause clears only its
  // own, and the message it covered shows again. The empty text clears the
  // shell's message.
  void set_notice(std::string_view text);
  // Clears the shell's message when it still reads `text`.
  void clear_notice_if(std::string_view text);
  void set_paused(bool paused);
  // Replaces the whole token map; the tokens count as loaded from then on.
  void set_tokens(TokenMap tokens);
  TokenMap tokens() const;
  // The stored tokens are being read in the background. Until they are loaded
  // an event without a token is not turned off: its photos wait, untouched.
  void set_tokens_pending();
  // Takes the stored map as loaded, merged with the changes made in memory
  // since start: events connected since then keep their new tokens, and events
  // disconnected since then stay out.
  void adopt_stored_tokens(TokenMap stored);
  bool tokens_loaded() const;
  // Forgets the event's token, then its queued and failed files, its sources
  // and its connection; a failing statement ends that sequence silently.
  void disconnect(const std::string& event_code);

  // Reports a catalogue write of the scan or upload pass, once the store lock
  // is released: a failed write shows as the notice, "Could not write the
  // catalogue: " and SQLite's message, and the first write to succeed after it
  // clears that notice (never another one). Gives whether it succeeded. An
  // open that a full disk left unfinished shows from the start the same way.
  bool wrote(const DbError* failure);
  template <class T>
  bool wrote(const Expected<T, DbError>& result) {
    return wrote(result ? nullptr : &result.error());
  }
  // Runs write(Store&) as one catalogue write of a pass, under a hold of the
  // store lock of its own, and reports it as wrote() does.
  template <class Write>
  auto write(Write&& write) {
    auto done = [&] {
      auto access = store();
      return write(*access);
    }();
    wrote(done);
    return done;
  }

  bool paused() const { return paused_.load(); }
  std::uint64_t session_uploaded() const { return session_uploaded_.load(); }
  std::string notice() const;

  // The snapshot. At most one is computed at a time; a call is answered by the
  // first one that starts after it arrived, and that is the kept one, at no
  // cost, when nothing it shows has changed. status() and status_answer() wait
  // (and may compute it on the calling thread); status_async() returns at once
  // and answers on the thread that runs the round, the runtime's blocking pool
  // when none was running; next_status() is its awaitable form. A reply must
  // not ask for status synchronously.
  Status status();
  std::shared_ptr<const StatusAnswer> status_answer();
  void status_async(StatusReply reply);
  asio::awaitable<std::shared_ptr<const StatusAnswer>> next_status();
  // Called once a command has taken effect, before it is answered: a snapshot
  // in progress then starts again for the status calls that come after it,
  // instead of making them wait for the one after it.
  void command_answered() { commands_answered_.fetch_add(1); }

  // Checks the link with the service and records the event; an error text for
  // the user otherwise.
  asio::awaitable<Expected<Connection, std::string>> connect(std::string link);

  // One scan pass (blocking: walks folders and hashes files).
  void scan();
  // Test seam: the next scan pass finds the folder watches' waiting events
  // lost, as after an overflow of their queue.
  void lose_watch_events();
  // The next scan pass looks at the file at `path` as if a watch had reported
  // it: a change that no watch saw (made through another link, say) is not
  // left for the next whole walk.
  void look_again(std::string path);
  // One upload pass; the number of files it handled.
  asio::awaitable<std::size_t> upload_pass();

  // One storage upload of a batch row to its slot.
  asio::awaitable<Expected<void, engine::SendError>> send(const FileRow& row, const Slot& slot,
                                                          const std::string& file_name);
  // Records a failed attempt for each row: back-off for a passing error, failed otherwise.
  // Each writes its rows in one transaction and gives the write's error.
  Expected<void, DbError> give_up_for_now(const std::vector<FileRow>& rows, const ApiError& error);
  // Shows the error as the service's notice when it is a turned-off link or
  // passing.
  void note(const ApiError& error);
  // The event's link no longer works: connection inactive, notice, rows back to queued.
  Expected<void, DbError> link_off(const std::string& event_code, const std::vector<FileRow>& rows);
  // The event has no token while the stored ones are not loaded: the rows go
  // back to the queue as they were, with no notice and no change to the event.
  Expected<void, DbError> wait_for_tokens(const std::vector<FileRow>& rows);

  runtime::Runtime& runtime() { return rt_; }
  const Options& options() const { return options_; }
  const Api& api() const { return api_; }

 private:
  Engine(Store store, Store reader, std::string api_base, runtime::Runtime& rt, Options options);

  std::vector<scan::CardEntry> mounted_cards() const;

  enum class Cause { shell, catalogue, service };
  // Sets the cause's message, shown over the others; the empty text clears it.
  void show_notice(Cause cause, std::string text);
  // The same under the notice lock; `text` is left holding the old message.
  void replace_notice(Cause cause, std::string& text);
  // The service has answered as it should (a confirmed batch, a connect): its
  // notice goes, and no other cause's.
  void clear_service_notice() { show_notice(Cause::service, {}); }
  // Runs what a full disk left of the catalogue's open, once writes succeed;
  // false while it cannot.
  bool finish_open();

  // A row of an ended batch whose closing write failed: it still reads
  // uploading. tovran_uuid is set when the service has confirmed the photo.
  struct Stranded {
    std::int64_t id = 0;
    std::string tovran_uuid;
  };
  // Reports the writes that end a batch; when they failed, its rows are
  // stranded, the confirmed ones (file id to tovran_uuid) with their id.
  void closed(const std::vector<FileRow>& batch, const Expected<void, DbError>& written,
              const std::map<std::int64_t, std::string>& confirmed = {});
  // Settles the stranded rows once the catalogue takes writes again; false
  // while it still does not.
  bool settle_stranded();

  // Everything a snapshot shows comes from these; equal keys, equal snapshots.
  struct SnapshotKey {
    // The catalogue: other connections' commits (none when unknown) and the
    // rows this process changed, less the writes no snapshot shows.
    std::optional<std::int64_t> others;
    std::int64_t own = 0;
    bool paused = false;
    std::uint64_t session_uploaded = 0;
    std::string notice;
    std::map<std::string, std::uint64_t> card_counts;
    std::vector<std::pair<std::string, std::string>> mounted;  // volume name, DCIM path
    bool operator==(const SnapshotKey&) const = default;
  };
  // Queues the reply; true when the caller must now run the rounds.
  bool join_round(StatusReply reply);
  // Runs rounds until no call is waiting; one runner at a time.
  void run_rounds();
  // One round: the kept snapshot, or a new one that is then kept; nothing
  // when the round was told to start again.
  std::shared_ptr<const StatusAnswer> snapshot();
  // The answer of a round that failed: the flags, the notice and the counter,
  // with every list empty and every count 0.
  std::shared_ptr<const StatusAnswer> fallback_answer() noexcept;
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
  // One message for each Cause, with when it was set: the latest one shows.
  struct Message {
    std::string text;
    std::uint64_t set = 0;
  };
  std::array<Message, 3> notices_;
  std::uint64_t notices_set_ = 0;
  std::mutex cards_mutex_;
  std::map<std::string, std::uint64_t> cards_;
  mutable std::mutex tokens_mutex_;
  TokenMap tokens_;
  bool tokens_loaded_ = true;
  std::set<std::string> forgotten_;  // events disconnected while the tokens were not loaded
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> session_uploaded_{0};
  // The notice shows a failed catalogue write; changed under the notice lock.
  std::atomic<bool> write_failed_{false};
  // Used by the upload pass alone, which runs one at a time.
  std::vector<Stranded> stranded_;
  bool open_owed_ = false;  // the catalogue's open is unfinished, or not yet told finished
  // The paused setting could not be read at start; under the store lock.
  bool paused_unread_ = false;

  // The snapshot's own read-only connection, and the kept snapshot: used only
  // by the one thread running rounds.
  Store reader_;
  SnapshotKey kept_key_;
  // Rows changed by writes that no snapshot shows (the paused setting, the
  // wake-up of waiting files); under the store lock.
  std::int64_t unseen_changes_ = 0;
  std::shared_ptr<const StatusAnswer> kept_;
  // Made up front, for a failed round that cannot even make its fallback.
  const std::shared_ptr<const StatusAnswer> empty_answer_;
  // Status calls and the round in progress.
  std::mutex rounds_mutex_;
  std::vector<StatusReply> waiting_;
  bool running_ = false;
  bool restart_ = false;  // a command was answered since the round began
  std::uint64_t round_commands_ = 0;
  std::atomic<std::uint64_t> commands_answered_{0};
  std::unique_ptr<ScanMemory, ScanMemoryDeleter> scan_memory_{new_scan_memory()};
};

// The two background tasks; each keeps its reference to the engine for good.
asio::awaitable<void> scan_loop(std::shared_ptr<Engine> engine);
asio::awaitable<void> upload_loop(std::shared_ptr<Engine> engine);

}  // namespace zi

// A stand-in for the Zezevid service and its storage: a small HTTP/1.1 server on
// 127.0.0.1 that tests script per route and that records every request it got.
//
// Routes: GET /connect, POST /connect/upload-urls, POST /connect/upload-complete
// (the service API) and POST /storage/<id> (the storage, multipart/form-data).
// Without a script every route answers the happy path:
//   - the three API routes answer 401 unless "Authorization" is "Connector " and a
//     non-empty token;
//   - GET /connect: the event "demo" ("Demo event"), studio "Fake Zezevid", link "Demo link";
//   - upload-urls: one slot per file, ids "tv-1", "tv-2", ... counted over the life of
//     the fake, url <base>/storage/<id>, fields {"key": "demo/<id>", "policy": "fake"};
//   - upload-complete: "missing" lists the reported ids that the storage has not taken
//     (or whose file name was named by set_missing), "queued" the others;
//   - storage: 204, the id remembered as stored.
// For each request the reply is, in this order: the next reply pushed for its route,
// else the route's handler, else the happy path above.
//
// Thread-safe: every method may be called from any thread. Handlers and the observer
// run on the fake's own thread and must not block; hold storage replies with
// hold_storage() instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace asio {
class io_context;
}

namespace zi::testing {

enum class Route { Connect, UploadUrls, UploadComplete, Storage, Other };

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

// One request as the fake received it.
struct Received {
  std::uint64_t seq = 0;  // 1, 2, ... in order of arrival
  Route route = Route::Other;
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent, values trimmed
  std::string head;    // the request line and header lines exactly as sent, each ending in CRLF
  std::string body;    // the whole body, chunked bodies joined
  bool chunked = false;
  std::vector<Part> parts;  // the parts of a multipart/form-data body, in order

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  nlohmann::json json() const;
  // The first part of that name, or nullptr.
  const Part* part(std::string_view name) const;
};

// How the fake answers one request.
struct Reply {
  enum class Mode {
    Normal,    // status, headers and body
    Silent,    // no answer at all; the connection stays open until the client gives up
    Drop,      // the connection is closed without an answer
    Truncate,  // the head announces the whole body, half of it is sent, then the connection closes
  };
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering
  Mode mode = Mode::Normal;

  static Reply json(int status, const nlohmann::json& body);
  static Reply data(const nlohmann::json& data);                // 200 {"data": data}
  static Reply message(int status, const std::string& message);  // {"message": message}
  static Reply raw(int status, std::string body);                // any body, "text/plain"
  static Reply silent();
  static Reply drop();
};

using Handler = std::function<Reply(const Received&)>;

// The form in which the happy path hands out slots.
enum class SlotForm {
  Object,         // {"tovran_uuid", "url", "fields"}
  Array,          // [tovran_uuid, url, fields]
  WithoutFields,  // objects, the last one without "fields"
};

class FakeService {
 public:
  struct Options {
    bool record = true;      // keep every request; off: only counts (a long-running demo)
    std::uint16_t port = 0;  // 0: any free port
  };

  FakeService();
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Closes every connection and joins the fake's thread; idempotent.
  void stop();

  std::string base_url() const;  // "http://127.0.0.1:<port>", no trailing '/'
  std::uint16_t port() const { return port_; }

  // Scripting.
  void push(Route route, Reply reply);        // answers the next request of the route, once
  void set_handler(Route route, Handler h);   // replaces the happy path; nullptr restores it
  void set_slot_form(SlotForm form);
  void set_slot_shortfall(std::size_t n);     // hand out n slots fewer than files announced
  void set_missing(std::set<std::string> filenames);  // report these files' ids as missing
  void on_received(std::function<void(const Received&)> observer);

  // Storage replies held back: while holding, every storage request waits, counted as
  // in flight, until released (oldest first). Held at Body, a request waits after its
  // head, before any of its body is read, so the client's sending stalls; it is not
  // counted as in flight.
  enum class Hold { Reply, Body };
  void hold_storage(Hold at = Hold::Reply);
  void release_storage(std::size_t n);
  void release_all_storage();  // lets every held reply go and stops holding
  std::size_t storage_held() const;
  std::size_t storage_in_flight() const;      // received, not yet answered
  std::size_t storage_max_in_flight() const;  // most in flight at once so far

  // What was received (empty when not recording; counts are always kept).
  std::vector<Received> requests() const;
  std::vector<Received> requests(Route route) const;
  std::size_t count(Route route) const;
  // The ids the happy-path storage has taken, in order.
  std::vector<std::string> stored() const;

 private:
  struct Held {
    std::uint64_t id;
    void* timer;  // asio::steady_timer*, touched only on the fake's thread
    bool released;
  };
  struct Connection;

  Reply answer(const Received& r);
  Reply happy_path(const Received& r);
  Reply happy_upload_urls(const Received& r);
  Reply happy_upload_complete(const Received& r);
  void wake_released();  // with mu_ held


  std::mutex stop_mu_;  // one stop() at a time
  mutable std::mutex mu_;
  std::unique_ptr<asio::io_context> ioc_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  bool record_ = true;

  std::vector<Received> received_;
  std::uint64_t seq_ = 0;
  std::map<Route, std::size_t> counts_;
  std::map<Route, std::deque<Reply>> queued_;
  std::map<Route, Handler> handlers_;
  std::function<void(const Received&)> observer_;
  SlotForm slot_form_ = SlotForm::Object;
  std::size_t shortfall_ = 0;
  std::set<std::string> missing_files_;
  std::uint64_t next_slot_ = 0;
  std::map<std::string, std::string> slot_files_;  // id -> file name
  std::vector<std::string> stored_;
  std::set<std::string> stored_set_;

  bool holding_ = false;
  Hold hold_at_ = Hold::Reply;
  std::list<Held> held_;
  std::uint64_t next_held_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
};

}  // namespace zi::testing

#include "api/http/client.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace zi::http {

namespace {

bool curl_ready() {
  // Once per process, before any other libcurl call; never cleaned up.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// CR, LF or NUL would end a header line early or cut the text short: the rest
// could become a header of its own.
bool breaks_line(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool valid_header_name(std::string_view s) {
  return !s.empty() && s.find_first_of(std::string_view("\r\n\0: \t", 6)) == s.npos;
}

bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Resumes the awaiting coroutine on its own executor, which is kept from
// running out of work until then.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Result r) = 0;
};

template <class Handler>
class CompletionOf final : public Completion {
 public:
  explicit CompletionOf(Handler h)
      : home_(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)) {}

  void complete(Result r) override {
    asio::post(home_, [h = std::move(handler_), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

 private:
  asio::any_io_executor home_;
  Handler handler_;
};

// Hands one form part's bytes to libcurl straight from the request, without a copy.
struct PartSource {
  const std::string* data;
  std::size_t pos = 0;

  static size_t read(char* buf, size_t size, size_t n, void* arg) {
    auto* s = static_cast<PartSource*>(arg);
    const std::size_t k = std::min(size * n, s->data->size() - s->pos);
    std::memcpy(buf, s->data->data() + s->pos, k);
    s->pos += k;
    return k;
  }

  // libcurl rewinds when it sends the body again (a redirect, a reused
  // connection that turned out closed).
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* s = static_cast<PartSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > s->data->size())
      return CURL_SEEKFUNC_CANTSEEK;
    s->pos = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// One request from submission to completion; owns everything libcurl points at.
struct Transfer {
  Request req;
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  std::vector<PartSource> parts;  // sized once: libcurl keeps pointers into it
  std::string body;
  long status = 0;
  bool head_done = false;     // the head of the final reply (not a 1xx, not a followed redirect) arrived
  bool has_location = false;  // of the head being read
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<Completion> done;

  explicit Transfer(Request r) : req(std::move(r)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_url_cleanup(url);
  }

  static size_t on_header(char* buf, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    const std::string_view line(buf, size * n);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 200 OK": a new head starts.
      t->head_done = false;
      t->has_location = false;
      t->status = 0;
      const auto sp = line.find(' ');
      if (sp != line.npos && line.size() >= sp + 4) {
        long code = 0;
        for (std::size_t i = sp + 1; i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') return size * n;
          code = code * 10 + (line[i] - '0');
        }
        t->status = code;
      }
    } else if (line == "\r\n" || line == "\n") {
      const bool followed = (t->status == 301 || t->status == 302 || t->status == 303 || t->status == 307 ||
                             t->status == 308) && t->has_location;
      t->head_done = t->status >= 200 && !followed;
    } else if (iequals_prefix(line, "location:")) {
      t->has_location = true;
    }
    return size * n;
  }

  static size_t on_body(char* buf, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    // A body that is not wanted is not read: the transfer ends at its first
    // bytes (an empty body, the usual storage answer, keeps the connection).
    if (!t->req.read_body) return t->head_done ? 0 : size * n;
    t->body.append(buf, size * n);
    return size * n;
  }

  Result outcome(CURLcode rc) {
    if (!head_done) {
      std::string what = curl_easy_strerror(rc);
      if (error[0] != '\0') what += std::string(": ") + error;
      return unexpected(Failure{std::move(what)});
    }
    Response r;
    r.status = status;
    if (rc == CURLE_OK && req.read_body) r.body = std::move(body);
    return r;
  }
};

Failure failure(std::string what) { return Failure{std::move(what)}; }

// Builds the libcurl transfer for `req`; refuses what must not be sent.
Expected<std::unique_ptr<Transfer>, Failure> prepare(Request req, const Options& o) {
  if (!curl_ready()) return unexpected(failure("the HTTP library could not be initialised"));
  const bool post = req.method == "POST";
  if (!post && req.method != "GET") return unexpected(failure("unsupported method " + req.method));
  if (!post && (req.json_body || !req.form.empty())) return unexpected(failure("a GET request has no body"));
  if (req.json_body && !req.form.empty()) return unexpected(failure("a request has one body, not two"));
  for (const auto& [name, value] : req.headers) {
    if (!valid_header_name(name) || breaks_line(value))
      return unexpected(failure("invalid header"));
  }
  // libcurl escapes quotes and line breaks in part names and file names (a
  // photo's name may hold a line break), but a NUL would cut them short and a
  // content type is a header line of its own.
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  for (const auto& part : req.form) {
    if (has_nul(part.name) || (part.filename && has_nul(*part.filename)) ||
        (part.content_type && breaks_line(*part.content_type)))
      return unexpected(failure("invalid form part"));
  }

  auto t = std::make_unique<Transfer>(std::move(req));
  const Request& r = t->req;

  // The URL must be absolute and carry its own scheme: no guessing "http://".
  if (r.url.find('\0') != std::string::npos) return unexpected(failure("invalid URL"));
  t->url = curl_url();
  if (!t->url) return unexpected(failure("out of memory"));
  if (CURLUcode uc = curl_url_set(t->url, CURLUPART_URL, r.url.c_str(), 0); uc != CURLUE_OK)
    return unexpected(failure(std::string("invalid URL: ") + curl_url_strerror(uc)));

  t->easy = curl_easy_init();
  if (!t->easy) return unexpected(failure("out of memory"));

  for (const auto& [name, value] : r.headers) {
    // "Name;" sends an empty value; "Name:" would remove the header.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (!next) return unexpected(failure("out of memory"));
    t->headers = next;
  }
  const auto add_header = [&](const char* line) {
    curl_slist* next = curl_slist_append(t->headers, line);
    if (next) t->headers = next;
    return next != nullptr;
  };
  if (post) {
    // Send the body at once instead of waiting for "100 Continue" first.
    if (!add_header("Expect:")) return unexpected(failure("out of memory"));
  }
  if (r.json_body && !add_header("Content-Type: application/json")) return unexpected(failure("out of memory"));

  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(t->easy, opt, value);
  };
  set(CURLOPT_PRIVATE, t.get());
  set(CURLOPT_ERRORBUFFER, t->error);
  set(CURLOPT_CURLU, t->url);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT reply is not the server's head
  set(CURLOPT_USERAGENT, o.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, t.get());
  set(CURLOPT_HTTPHEADER, t->headers);

  if (!r.form.empty()) {
    t->mime = curl_mime_init(t->easy);
    if (!t->mime) return unexpected(failure("out of memory"));
    t->parts.reserve(r.form.size());
    for (const auto& part : r.form) {
      curl_mimepart* p = curl_mime_addpart(t->mime);
      if (!p) return unexpected(failure("out of memory"));
      auto& source = t->parts.emplace_back(PartSource{&part.data});
      if (rc == CURLE_OK) rc = curl_mime_name(p, part.name.c_str());
      if (rc == CURLE_OK)
        rc = curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), &PartSource::read, &PartSource::seek,
                               nullptr, &source);
      if (rc == CURLE_OK && part.filename) rc = curl_mime_filename(p, part.filename->c_str());
      if (rc == CURLE_OK && part.content_type) rc = curl_mime_type(p, part.content_type->c_str());
    }
    set(CURLOPT_MIMEPOST, t->mime);
  } else if (post) {
    static const char empty[] = "";
    const char* data = r.json_body ? r.json_body->data() : empty;
    set(CURLOPT_POSTFIELDS, data);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.json_body ? r.json_body->size() : 0));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (rc != CURLE_OK) return unexpected(failure(std::string("request refused: ") + curl_easy_strerror(rc)));
  return t;
}

}  // namespace

struct Client::Impl {
  Options options;
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex mutex;
  std::vector<std::unique_ptr<Transfer>> queue;  // guarded by mutex
  bool stopping = false;                         // guarded by mutex

  // Only the client's thread touches these.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;

  explicit Impl(Options o) : options(std::move(o)) {
    if (!curl_ready()) return;
    multi = curl_multi_init();
    if (!multi) return;
    thread = std::thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "zi-http");
  }

  ~Impl() {
    if (!multi) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Transfer> t) {
    if (multi) {
      std::lock_guard lock(mutex);
      if (!stopping) queue.push_back(std::move(t));
    }
    if (t) {
      t->done->complete(unexpected(failure("the HTTP client is closed")));
      return;
    }
    curl_multi_wakeup(multi);
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        incoming.swap(queue);
      }
      for (auto& t : incoming) {
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          t->done->complete(unexpected(failure("the transfer could not be started")));
          continue;
        }
        CURL* easy = t->easy;
        active.emplace(easy, std::move(t));
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        auto it = active.find(easy);
        if (it == active.end()) continue;
        std::unique_ptr<Transfer> t = std::move(it->second);
        active.erase(it);
        curl_multi_remove_handle(multi, easy);
        Result r = t->outcome(rc);
        auto done = std::move(t->done);
        t.reset();  // the easy handle goes before the awaiting side runs again
        done->complete(std::move(r));
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Closing: every transfer still here ends as a failure.
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      t->done->complete(unexpected(failure("the HTTP client was closed")));
    }
    active.clear();
    std::lock_guard lock(mutex);
    for (auto& t : queue) t->done->complete(unexpected(failure("the HTTP client was closed")));
    queue.clear();
  }
};

Client::Client(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}

Client::~Client() = default;

asio::awaitable<Result> Client::perform(Request req) {
  auto prepared = prepare(std::move(req), impl_->options);
  if (!prepared) co_return unexpected(std::move(prepared).error());
  std::unique_ptr<Transfer> transfer = std::move(*prepared);
  Impl* impl = impl_.get();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [impl](auto handler, std::unique_ptr<Transfer> t) {
        t->done = std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler));
        impl->submit(std::move(t));
      },
      asio::use_awaitable, std::move(transfer));
}

}  // namespace zi::http

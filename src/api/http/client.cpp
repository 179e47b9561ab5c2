#include "api/http/client.h"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == s.npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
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

// A photo is read in chunks this large, one ahead of what libcurl sends.
constexpr std::size_t kChunk = 512 * 1024;
// libcurl's send buffer for a request with a file part: fewer, larger writes.
constexpr long kUploadBuffer = 512 * 1024;

// Reads exactly `len` bytes at `offset`; a file that ends first (it shrank) or
// an error (a card pulled out) is a failure.
bool read_at(int fd, char* into, std::size_t len, std::int64_t offset) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, into, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    len -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

struct Inbox;

// One file part on its way: libcurl takes bytes from `front` while the next
// chunk is read into `back` on the reader. When libcurl catches up with the
// reads, its transfer pauses until the chunk arrives. Everything here belongs
// to the client's thread, except the file and the buffer of the read in
// flight, which that read owns until it is handed back.
struct FileStream : std::enable_shared_from_this<FileStream> {
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::int64_t offset = 0;
    std::size_t size = 0;
    bool holds(std::int64_t at) const { return at >= offset && at < offset + static_cast<std::int64_t>(size); }
  };
  enum class Back { Idle, Reading, Ready };

  FileStream(FileBody body, std::shared_ptr<Inbox> box)
      : fd(std::move(body.fd)), size(body.size), reader(std::move(body.reader)), inbox(std::move(box)) {}

  const UniqueFd fd;
  const std::int64_t size;
  const asio::any_io_executor reader;
  const std::shared_ptr<Inbox> inbox;

  CURL* easy = nullptr;  // while its transfer runs
  std::int64_t pos = 0;  // the next byte libcurl takes
  Chunk front;
  Chunk back;
  Back back_state = Back::Idle;
  bool paused = false;
  bool failed = false;

  void start(CURL* handle) {
    easy = handle;
    if (size > 0) start_read(0);
  }

  void start_read(std::int64_t offset);  // below Inbox

  void prefetch() {
    const std::int64_t next = front.offset + static_cast<std::int64_t>(front.size);
    if (back_state == Back::Idle && next < size) start_read(next);
  }

  void read_done(bool ok) {
    back_state = Back::Ready;
    if (!ok) failed = true;
    if (paused && easy) {
      paused = false;  // before the calls: libcurl may ask again from inside them
      // The form reader keeps a part's pause until libcurl is unpaused from a
      // paused state, and libcurl may not have paused yet when the pause came
      // after other bytes of the same read: pause first, so the resume always
      // reaches the part.
      curl_easy_pause(easy, CURLPAUSE_SEND);
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }

  static size_t read(char* buf, size_t size, size_t n, void* arg) {
    auto* s = static_cast<FileStream*>(arg);
    for (;;) {
      if (s->failed) return CURL_READFUNC_ABORT;
      if (s->pos >= s->size) return 0;
      if (s->front.holds(s->pos)) {
        const auto at = static_cast<std::size_t>(s->pos - s->front.offset);
        const std::size_t k = std::min(size * n, s->front.size - at);
        std::memcpy(buf, s->front.bytes.get() + at, k);
        s->pos += static_cast<std::int64_t>(k);
        s->prefetch();
        return k;
      }
      if (s->back_state == Back::Ready) {
        if (s->back.holds(s->pos)) {
          std::swap(s->front, s->back);
          s->back_state = Back::Idle;
          continue;
        }
        s->back_state = Back::Idle;  // read for a place libcurl has left (it rewound)
      }
      if (s->back_state == Back::Idle) s->start_read(s->pos);
      s->paused = true;
      return CURL_READFUNC_PAUSE;
    }
  }

  // libcurl rewinds when it sends the body again (a redirect, a reused
  // connection that turned out closed); chunks are known by their offset.
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* s = static_cast<FileStream*>(arg);
    if (origin != SEEK_SET || offset < 0 || offset > s->size) return CURL_SEEKFUNC_CANTSEEK;
    s->pos = offset;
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
  std::vector<std::shared_ptr<FileStream>> files;
  std::string body;
  std::size_t max_body = 0;
  long status = 0;
  bool head_done = false;     // the head of the final reply (not a 1xx, not a followed redirect) arrived
  bool has_location = false;  // of the head being read: a Location that libcurl follows
  bool no_body = false;       // of the head being read: "Content-Length: 0"
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<Completion> done;

  explicit Transfer(Request r) : req(std::move(r)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    for (auto& f : files) f->easy = nullptr;  // a read still in flight must not resume it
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
      t->no_body = false;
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
      // A request that does not want the body ends here, whether or not a body
      // byte ever comes; one that is known to be empty lets libcurl finish, so
      // the connection is kept.
      const bool empty = t->no_body || t->status == 204 || t->status == 304;
      if (t->head_done && !t->req.read_body && !empty) return 0;
    } else if (iequals_prefix(line, "location:")) {
      // libcurl follows no empty Location: the head is then the final reply.
      t->has_location = !trim(line.substr(9)).empty();
    } else if (iequals_prefix(line, "content-length:")) {
      t->no_body = trim(line.substr(15)) == "0";
    }
    return size * n;
  }

  static size_t on_body(char* buf, size_t size, size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    // A body that is not wanted has ended the transfer at its head already
    // (on_header); none of it is kept.
    if (!t->req.read_body) return t->head_done ? 0 : size * n;
    // Past the bound the request ends; the reply then has no body.
    if (size * n > t->max_body - t->body.size()) return 0;
    t->body.append(buf, size * n);
    return size * n;
  }

  void start_files() {
    for (auto& f : files) f->start(easy);
  }

  Result outcome(CURLcode rc) {
    if (!head_done) {
      std::string what = curl_easy_strerror(rc);
      if (error[0] != '\0') what += std::string(": ") + error;
      Failure failure{std::move(what)};
      failure.file_unreadable = std::any_of(files.begin(), files.end(), [](const auto& f) { return f->failed; });
      return unexpected(std::move(failure));
    }
    Response r;
    r.status = status;
    if (rc == CURLE_OK && req.read_body) r.body = std::move(body);
    return r;
  }
};

// What reaches the client's thread from other threads: new transfers and
// finished file reads. Shared with the reads in flight, which may finish after
// the client is gone.
struct Inbox {
  std::mutex mutex;
  CURLM* multi = nullptr;  // woken on every delivery until closed
  bool closed = false;
  std::vector<std::unique_ptr<Transfer>> transfers;
  std::vector<std::pair<std::shared_ptr<FileStream>, bool>> reads;

  void deliver_read(std::shared_ptr<FileStream> stream, bool ok) {
    std::lock_guard lock(mutex);
    if (closed) return;
    reads.emplace_back(std::move(stream), ok);
    curl_multi_wakeup(multi);
  }
};

void FileStream::start_read(std::int64_t offset) {
  back_state = Back::Reading;
  back.offset = offset;
  back.size = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - offset));
  if (!back.bytes) back.bytes = std::make_unique_for_overwrite<char[]>(std::min<std::int64_t>(kChunk, size));
  asio::post(reader, [self = shared_from_this(), into = back.bytes.get(), offset, len = back.size]() mutable {
    const bool ok = read_at(self->fd.get(), into, len, offset);
    const std::shared_ptr<Inbox> box = self->inbox;  // outlives the stream's last owner
    box->deliver_read(std::move(self), ok);
  });
}

Failure failure(std::string what) { return Failure{std::move(what)}; }

// Builds the libcurl transfer for `req`; refuses what must not be sent.
Expected<std::unique_ptr<Transfer>, Failure> prepare(Request req, const Options& o,
                                                      const std::shared_ptr<Inbox>& inbox) {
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
    if (part.file && (!part.file->fd || part.file->size < 0 || !part.file->reader))
      return unexpected(failure("invalid file part"));
  }

  auto t = std::make_unique<Transfer>(std::move(req));
  t->max_body = o.max_body;
  Request& r = t->req;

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
    for (auto& part : r.form) {
      curl_mimepart* p = curl_mime_addpart(t->mime);
      if (!p) return unexpected(failure("out of memory"));
      if (rc == CURLE_OK) rc = curl_mime_name(p, part.name.c_str());
      if (part.file) {
        auto& stream = t->files.emplace_back(std::make_shared<FileStream>(std::move(*part.file), inbox));
        if (rc == CURLE_OK)
          rc = curl_mime_data_cb(p, static_cast<curl_off_t>(stream->size), &FileStream::read, &FileStream::seek,
                                 nullptr, stream.get());
      } else {
        auto& source = t->parts.emplace_back(PartSource{&part.data});
        if (rc == CURLE_OK)
          rc = curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), &PartSource::read,
                                 &PartSource::seek, nullptr, &source);
      }
      if (rc == CURLE_OK && part.filename) rc = curl_mime_filename(p, part.filename->c_str());
      if (rc == CURLE_OK && part.content_type) rc = curl_mime_type(p, part.content_type->c_str());
    }
    set(CURLOPT_MIMEPOST, t->mime);
    if (!t->files.empty()) set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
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
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  CURLM* multi = nullptr;
  std::thread thread;

  // Only the client's thread touches these.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;

  explicit Impl(Options o) : options(std::move(o)) {
    if (!curl_ready()) return;
    multi = curl_multi_init();
    if (!multi) return;
    inbox->multi = multi;
    thread = std::thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "zi-http");
  }

  ~Impl() {
    if (!multi) return;
    {
      // Under the lock: no read that finishes later wakes a multi handle that is gone.
      std::lock_guard lock(inbox->mutex);
      inbox->closed = true;
      curl_multi_wakeup(multi);
    }
    thread.join();
    curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Transfer> t) {
    if (multi) {
      std::lock_guard lock(inbox->mutex);
      if (!inbox->closed) {
        inbox->transfers.push_back(std::move(t));
        curl_multi_wakeup(multi);
      }
    }
    if (t) t->done->complete(unexpected(failure("the HTTP client is closed")));
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      std::vector<std::pair<std::shared_ptr<FileStream>, bool>> reads;
      {
        std::lock_guard lock(inbox->mutex);
        if (inbox->closed) break;
        incoming.swap(inbox->transfers);
        reads.swap(inbox->reads);
      }
      for (auto& t : incoming) {
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          t->done->complete(unexpected(failure("the transfer could not be started")));
          continue;
        }
        t->start_files();
        CURL* easy = t->easy;
        active.emplace(easy, std::move(t));
      }
      for (auto& [stream, ok] : reads) stream->read_done(ok);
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
    std::vector<std::unique_ptr<Transfer>> queued;
    {
      std::lock_guard lock(inbox->mutex);
      queued.swap(inbox->transfers);
      inbox->reads.clear();
    }
    for (auto& t : queued) t->done->complete(unexpected(failure("the HTTP client was closed")));
  }
};

Client::Client(Options o) : impl_(std::make_unique<Impl>(std::move(o))) {}

Client::~Client() = default;

asio::awaitable<Result> Client::perform(Request req) {
  auto prepared = prepare(std::move(req), impl_->options, impl_->inbox);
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

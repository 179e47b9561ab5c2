/*
 * Sends requests to the service, one attempt each, through the shared HTTP client, and unwraps its
 * JSON reply envelope. call joins the base URL and path, adds the token and body, and hands the
 * reply to read_reply. upload_slots and uploads_done build their bodies, go through call, and turn
 * the returned "data" into slots or id lists. A client failure becomes Network, a 401 becomes
 * LinkOff, and any other failure becomes Http.
 */
#include "api/api.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "common/json_limit.h"

namespace zi {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Kept as a std::string so it can be copied both into the fallback passed to call and into the
// error made when the slots are unusable.
const std::string kSlotFallback(api::kCouldNotStart);

// A slot in object form {"tovran_uuid", "url", "fields"} or array form [id, url, fields].
std::optional<Slot> slot_of(const json& v) {
  const json* id = nullptr;
  const json* url = nullptr;
  const json* fields = nullptr;
  if (v.is_object()) {
    auto member = [&](const char* key) -> const json* {
      auto it = v.find(key);
      return it == v.end() ? nullptr : &*it;
    };
    id = member("tovran_uuid");
    url = member("url");
    fields = member("fields");
  } else if (v.is_array() && v.size() == 3) {
    id = &v[0];
    url = &v[1];
    fields = &v[2];
  }
  // A missing member leaves its pointer null, so a missing key and a wrong type both reject the
  // slot. For example, ["a", "u", {}] is accepted, but a two-element array or a "fields" that is
  // not an object is not.
  if (!id || !url || !fields || !id->is_string() || !url->is_string() || !fields->is_object())
    return std::nullopt;
  return Slot{id->get<std::string>(), url->get<std::string>(), *fields};
}

// A list of strings, or empty when the value is not an array of strings only.
std::vector<std::string> strings_of(const json& data, const char* key) {
  std::vector<std::string> out;
  if (!data.is_object()) return out;
  auto it = data.find(key);
  if (it == data.end() || !it->is_array()) return out;
  for (const json& e : *it) {
    // One non-string element empties the whole list: ["a", 1] gives {}.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Api::Api(std::string base, http::Options options) : base_(std::move(base)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  try {
    client_ = std::make_shared<http::Client>(std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "HTTP client could not be built: %s\n", e.what());
    // A client that cannot be built ends the process with status 101 instead of leaving an Api
    // without a client.
    std::exit(101);
  }
}

asio::awaitable<Expected<json, ApiError>> Api::call(Method method, std::string path,
                                                    std::string token,
                                                    std::optional<ordered_json> body,
                                                    std::string fallback) const {
  http::Request req;
  req.method = method == Method::Get ? "GET" : "POST";
  req.url = base_ + path;
  // The client refuses header values with line breaks (a Failure, so Network).
  req.headers.emplace_back("Authorization", "Connector " + token);
  // Compact output; invalid UTF-8 in a string is replaced instead of making dump throw.
  if (body) req.json_body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  http::Result result = co_await client_->perform(std::move(req));
  if (!result) co_return unexpected(api::network(result.error()));

  co_return api::read_reply(*result, std::move(fallback));
}

asio::awaitable<Expected<std::vector<Slot>, ApiError>> Api::upload_slots(
    std::string token, std::vector<NewFile> files) const {
  ordered_json list = ordered_json::array();
  for (const NewFile& f : files) {
    // ordered_json keeps insertion order, so each file is sent as content_type, filename, size.
    ordered_json file = ordered_json::object();
    file["content_type"] = f.content_type;
    file["filename"] = f.name;
    file["size"] = f.size;
    list.push_back(std::move(file));
  }
  std::optional<ordered_json> body = ordered_json::object();
  (*body)["files"] = std::move(list);
  // Named arguments only: g++ 12 mishandles temporaries inside co_await expressions.
  std::string path = "/connect/upload-urls";
  std::string fallback = kSlotFallback;
  auto result = co_await call(Method::Post, std::move(path), std::move(token), std::move(body),
                              std::move(fallback));
  if (!result) co_return unexpected(std::move(result).error());
  auto slots = api::slots_of(*result);
  // A 2xx reply whose "data" holds no usable slots is reported as Http 500, which passing() counts
  // as worth trying again.
  if (!slots) co_return unexpected(ApiError::http(kSlotFallback, 500));
  co_return std::move(*slots);
}

asio::awaitable<Expected<UploadsDone, ApiError>> Api::uploads_done(
    std::string token, std::vector<std::string> tovran_uuids) const {
  std::optional<ordered_json> body = ordered_json::object();
  (*body)["tovran_uuids"] = std::move(tovran_uuids);
  std::string path = "/connect/upload-complete";
  std::string fallback = "Could not finish the upload.";
  auto result = co_await call(Method::Post, std::move(path), std::move(token), std::move(body),
                              std::move(fallback));
  if (!result) co_return unexpected(std::move(result).error());
  UploadsDone done;
  // A missing or malformed list becomes empty rather than failing the request.
  done.queued = strings_of(*result, "queued");
  done.missing = strings_of(*result, "missing");
  co_return done;
}

namespace api {

ApiError network(const http::Failure&) { return ApiError::network(); }

Expected<nlohmann::json, ApiError> read_reply(const http::Response& reply, std::string fallback) {
  using nlohmann::json;
  json doc;  // null unless the whole body arrived and is JSON within the nesting limit
  if (reply.body) {
    doc = parse_json_bounded(*reply.body);
    if (doc.is_discarded()) doc = nullptr;
  }
  if (reply.status >= 200 && reply.status <= 299) {
    // On 2xx, a body that is not an object, or that lacks "data", gives a null value instead of an
    // error.
    if (doc.is_object()) {
      auto it = doc.find("data");
      if (it != doc.end()) return json(std::move(*it));
    }
    return json();
  }
  // A 401 is checked before the body, so any message it carries is ignored.
  if (reply.status == 401) return unexpected(ApiError::link_off());
  std::string message = std::move(fallback);
  if (doc.is_object()) {
    auto it = doc.find("message");
    // An empty string message keeps the fallback, so the user never sees blank text.
    if (it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      message = it->get<std::string>();
  }
  return unexpected(ApiError::http(std::move(message), status_of(reply.status)));
}

std::uint16_t status_of(long status) {
  // Out-of-range values become 0: -1 and 70000 both give 0, while 404 stays 404.
  return static_cast<std::uint16_t>(status < 0 || status > 65535 ? 0 : status);
}

std::optional<std::vector<Slot>> slots_of(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find("uploads");
  if (it == data.end() || !it->is_array()) return std::nullopt;
  std::vector<Slot> slots;
  slots.reserve(it->size());
  for (const nlohmann::json& v : *it) {
    auto slot = slot_of(v);
    // A single invalid slot discards the whole list.
    if (!slot) return std::nullopt;
    slots.push_back(std::move(*slot));
  }
  return slots;
}

}  // namespace api
}  // namespace zi

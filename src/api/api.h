// The client of the service's HTTP API: one request per call, no retry; the caller
// decides what a failure does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "api/error.h"
#include "api/http/client.h"
#include "common/expected.h"

namespace zi {

// A storage slot handed out by the service for one announced photo.
struct Slot {
  std::string tovran_uuid;
  std::string url;
  nlohmann::json fields = nlohmann::json::object();  // keys in ascending byte order: the send order
};

// A photo announced to the service.
struct NewFile {
  std::string name;
  std::string content_type;
  std::int64_t size = 0;
};

// The service's answer to a report of finished photos.
struct UploadsDone {
  std::vector<std::string> queued;
  std::vector<std::string> missing;
};

class Api {
 public:
  enum class Method { Get, Post };

  // `base` loses its trailing '/'; nothing else about it is checked, so a bad base
  // makes every request fail with Network. Makes the process's one HTTP client.
  explicit Api(std::string base, http::Options options = {});

  // One service request: base + path (not escaped), "Authorization: Connector <token>",
  // the body as compact JSON. Gives the reply's "data" (null when it has none), or
  // LinkOff for 401, or Http with the reply's non-empty "message" or `fallback`.
  asio::awaitable<Expected<nlohmann::json, ApiError>> call(
      Method method, std::string path, std::string token,
      std::optional<nlohmann::ordered_json> body, std::string fallback) const;

  // One storage slot per file, in the order of the files (their number is not checked).
  asio::awaitable<Expected<std::vector<Slot>, ApiError>> upload_slots(
      std::string token, std::vector<NewFile> files) const;

  // Reports photos that reached the storage.
  asio::awaitable<Expected<UploadsDone, ApiError>> uploads_done(
      std::string token, std::vector<std::string> tovran_uuids) const;

  const std::string& base() const { return base_; }
  // The one HTTP client, shared with the storage uploads.
  http::Client& client() const { return *client_; }
  const std::shared_ptr<http::Client>& shared_client() const { return client_; }

 private:
  std::string base_;
  std::shared_ptr<http::Client> client_;
};

namespace api {

// The error text when the service's slots cannot be used.
inline constexpr std::string_view kCouldNotStart = "Could not start the upload.";

// Any failure of the HTTP client is "no connection"; nothing of it is kept.
ApiError network(const http::Failure& failure);

// The reply envelope of every service request: a 2xx gives "data" (null when the body
// is missing, not JSON, not an object or without "data"); 401 gives LinkOff; any other
// status gives Http with the body's non-empty string "message" or `fallback`.
Expected<nlohmann::json, ApiError> read_reply(const http::Response& reply, std::string fallback);

// An HTTP status as an Http error carries it.
std::uint16_t status_of(long status);

// The slots of an upload-urls reply's "data", all valid or none.
std::optional<std::vector<Slot>> slots_of(const nlohmann::json& data);

}  // namespace api
}  // namespace zi

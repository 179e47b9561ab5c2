// The catalogue's row types as the rest of the program sees them.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zi {

// One files row as listed and as uploaded.
struct FileRow {
  std::int64_t id = 0;
  std::string path;
  std::int64_t size = 0;
  std::string event_code;
  std::string status;
  std::string error;
  std::int64_t mtime = 0;  // as recorded; filled by Store::take_batch only (the upload checks it)
};

// One sources row with its tallies.
struct Source {
  std::int64_t id = 0;
  std::string path;
  std::string event_code;
  std::string event_name;
  std::string kind;
  std::int64_t found = 0;
  std::int64_t uploaded = 0;
  std::int64_t waiting = 0;
  std::int64_t failed = 0;
};

// One connected event.
struct ConnectionRow {
  std::string event_code;
  std::string event_name;
  std::string studio;
  std::string link_name;
  bool active = false;
};

// The number of catalogue files in each status.
struct Counts {
  std::int64_t queued = 0;
  std::int64_t uploading = 0;
  std::int64_t uploaded = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
  std::int64_t rejected = 0;
};

// What connecting with an upload link yields.
struct Connection {
  std::string event_code;
  std::string event_name;
  std::string studio;
  std::string link_name;
};

// JSON forms: members in declaration order (ordered_json keeps insertion order).
void to_json(nlohmann::ordered_json& j, const FileRow& r);
void to_json(nlohmann::ordered_json& j, const Source& s);
void to_json(nlohmann::ordered_json& j, const ConnectionRow& c);
void to_json(nlohmann::ordered_json& j, const Counts& c);
void to_json(nlohmann::ordered_json& j, const Connection& c);

}  // namespace zi

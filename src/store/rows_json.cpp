/*
 * Gives each catalogue row type its JSON object form for nlohmann's ordered_json. The keys are
 * written in the struct's declaration order. The library finds these overloads by
 * argument-dependent lookup when a row is assigned to an ordered_json value.
 */
#include "store/rows.h"

namespace zi {

void to_json(nlohmann::ordered_json& j, const FileRow& r) {
  // mtime is not written, so the value that take_batch fills never appears in the JSON form.
  j = nlohmann::ordered_json{{"id", r.id},           {"path", r.path},
                             {"size", r.size},       {"event_code", r.event_code},
                             {"status", r.status},   {"error", r.error}};
}

void to_json(nlohmann::ordered_json& j, const Source& s) {
  // The four tallies are written as JSON numbers, zero included.
  j = nlohmann::ordered_json{{"id", s.id},
                             {"path", s.path},
                             {"event_code", s.event_code},
                             {"event_name", s.event_name},
                             {"kind", s.kind},
                             {"found", s.found},
                             {"uploaded", s.uploaded},
                             {"waiting", s.waiting},
                             {"failed", s.failed}};
}

void to_json(nlohmann::ordered_json& j, const ConnectionRow& c) {
  // active becomes a JSON boolean, not the catalogue's 0 or 1.
  j = nlohmann::ordered_json{{"event_code", c.event_code},
                             {"event_name", c.event_name},
                             {"studio", c.studio},
                             {"link_name", c.link_name},
                             {"active", c.active}};
}

void to_json(nlohmann::ordered_json& j, const Counts& c) {
  // All six keys are always present, so a status with no files still shows 0.
  j = nlohmann::ordered_json{{"queued", c.queued},     {"uploading", c.uploading},
                             {"uploaded", c.uploaded}, {"failed", c.failed},
                             {"skipped", c.skipped},   {"rejected", c.rejected}};
}

void to_json(nlohmann::ordered_json& j, const Connection& c) {
  // Same keys as ConnectionRow but without active.
  j = nlohmann::ordered_json{{"event_code", c.event_code},
                             {"event_name", c.event_name},
                             {"studio", c.studio},
                             {"link_name", c.link_name}};
}

}  // namespace zi

// Connecting an event from a pasted upload link.
#include "api/service.h"
#include "engine/engine.h"
#include "store/statements.h"

namespace zi {

namespace {

constexpr std::string_view kNotALink =
    "That doesn't look like a Zezevid upload link. Copy it from the event's Upload tab.";
constexpr std::string_view kCouldNotConnect = "Could not connect.";

// The member's text when it is a JSON string, else the empty text.
std::string text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Connection connection_from(const nlohmann::json& data) {
  Connection c;
  if (data.is_object()) {
    if (auto event = data.find("event"); event != data.end()) {
      c.event_code = text_member(*event, "code");
      c.event_name = text_member(*event, "name");
    }
  }
  c.studio = text_member(data, "studio");
  c.link_name = text_member(data, "name");
  return c;
}

}  // namespace

std::string connection_json(const Connection& c) {
  return nlohmann::ordered_json(c).dump(-1, ' ', false,
                                        nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<Expected<Connection, std::string>> Engine::connect(std::string link) {
  auto token = api::token_of(link);
  if (!token) co_return unexpected(std::string(kNotALink));

  // No lock is held while the service answers.
  // Named arguments: g++ 12 mishandles temporaries inside a co_await expression.
  std::string path = "/connect";
  std::string fallback(kCouldNotConnect);
  auto reply = co_await api_.call(Api::Method::Get, std::move(path), *token, std::nullopt,
                                  std::move(fallback));
  if (!reply) co_return unexpected(reply.error().message());

  Connection connection = connection_from(reply.value());
  if (connection.event_code.empty()) co_return unexpected(std::string(kCouldNotConnect));

  if (auto saved = store()->save_connection(connection); !saved)
    co_return unexpected(saved.error().message);
  {
    // Kept only once the catalogue holds the connection.
    std::lock_guard lock(tokens_mutex_);
    tokens_[connection.event_code] = std::move(*token);
  }
  (void)store()->execute(sql::wake);
  clear_service_notice();
  co_return connection;
}

}  // namespace zi

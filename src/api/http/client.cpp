#include "api/http/client.h"

namespace zi::http {

struct Client::Impl {
  Options options;
};

Client::Client(Options o) : impl_(std::make_unique<Impl>(Impl{std::move(o)})) {}
Client::~Client() = default;

asio::awaitable<Result> Client::perform(Request req) {
  (void)req;
  co_return unexpected(Failure{"not built yet"});
}

}  // namespace zi::http

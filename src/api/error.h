// The outcome of a failed service request or storage upload.
#pragma once

#include <cstdint>
#include <string>

namespace zi {

class ApiError {
 public:
  enum class Kind : std::uint8_t {
    LinkOff,  // the service answered 401: the event's upload link was turned off
    Network,  // no reply head came
    Http,     // an error status, or an answer the client could not use
  };

  ApiError() = default;  // Network
  static ApiError link_off() { return ApiError(Kind::LinkOff, {}, 0); }
  static ApiError network() { return ApiError(Kind::Network, {}, 0); }
  static ApiError http(std::string message, std::uint16_t status) {
    return ApiError(Kind::Http, std::move(message), status);
  }

  Kind kind() const { return kind_; }
  bool is_link_off() const { return kind_ == Kind::LinkOff; }
  bool is_network() const { return kind_ == Kind::Network; }
  bool is_http() const { return kind_ == Kind::Http; }
  // The status an Http error carries; 0 for the other kinds.
  std::uint16_t status() const { return status_; }

  // The text shown to the user.
  std::string message() const;
  // Worth trying again later: no reply, 429, or a server error.
  bool passing() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  ApiError(Kind k, std::string m, std::uint16_t s) : kind_(k), message_(std::move(m)), status_(s) {}

  Kind kind_ = Kind::Network;
  std::string message_;
  std::uint16_t status_ = 0;
};

}  // namespace zi

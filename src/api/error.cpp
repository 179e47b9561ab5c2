/*
 * Turns an ApiError into the text shown to the user and judges from its kind and status whether
 * the failure is passing.
 */
#include "api/error.h"

namespace zi {

std::string ApiError::message() const {
  switch (kind_) {
    case Kind::LinkOff:
      return "This event's link was turned off. Ask the host for a new link.";
    case Kind::Network:
      return "No connection to Zezevid. Uploads continue when you're back online.";
    case Kind::Http:
      break;
  }
  return message_;
}

bool ApiError::passing() const {
  return kind_ == Kind::Network || (kind_ == Kind::Http && (status_ == 429 || status_ >= 500));
}

}  // namespace zi

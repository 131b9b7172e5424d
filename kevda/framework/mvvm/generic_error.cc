/*
 * Moves and prints the error value; both move operations copy the codes and empty the source's
 * message.
 */
#include "kevda/framework/mvvm/generic_error.h"

#include <utility>

namespace kevda {

GenericError::GenericError() = default;
GenericError::GenericError(const GenericError& other) = default;
GenericError::GenericError(GenericError&& other) noexcept
    : code(other.code),
      detail_code(other.detail_code),
      message(std::move(other.message)) {
  // A moved-from std::string has an unspecified value, so the promised empty message needs this
  // call.
  other.message.clear();
}
GenericError& GenericError::operator=(const GenericError& other) = default;
GenericError& GenericError::operator=(GenericError&& other) noexcept {
  // On a self-move the clear() below would wipe the very message that should be kept.
  if (this != &other) {
    code = other.code;
    detail_code = other.detail_code;
    message = std::move(other.message);
    other.message.clear();
  }
  return *this;
}
GenericError::~GenericError() = default;

std::string GenericError::ToString() const {
  std::string text = "Error(code=";
  text += std::to_string(code);
  text += ", detail_code=";
  text += std::to_string(detail_code);
  text += ", message=";
  text += message;
  text += ")";
  return text;
}

}  // namespace kevda

// The hub's error record: a code and a text. An empty pointer is success.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct PalloxError {
  PalloxError(int32_t error_code, std::string error_message)
      : code(error_code), message(std::move(error_message)) {}

  const int32_t code;
  const std::string message;
};

using PalloxErrorPtr = std::shared_ptr<PalloxError>;

inline PalloxErrorPtr MakePalloxError(int32_t code, std::string message) {
  return std::make_shared<PalloxError>(code, std::move(message));
}

// The parameter check's code.
inline constexpr int32_t kPalloxErrorBadParam = 10002;

// A package transfer that failed otherwise than with an HTTP status: its
// message is kPalloxDownloadOtherError followed by the details.
inline constexpr int32_t kPalloxErrorDownloadOther = 2002;
inline constexpr char kPalloxDownloadOtherError[] =
    "全量文件下载其他传输错误, ";

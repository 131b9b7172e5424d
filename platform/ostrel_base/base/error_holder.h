// The last error of an object (a code and a message) behind its own mutex.
// SetError is virtual so that an owner can add its own reaction (a log line,
// a notification) while the holder keeps the storage.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace base {

template <typename Code, typename Mutex = std::mutex>
class ErrorHolder {
 public:
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;

  // Stores both and returns the code it replaced.
  virtual Code SetError(Code code, const std::string& message) {
    std::lock_guard<Mutex> lock(error_mutex_);
    std::swap(error_code_, code);
    error_message_ = message;
    return code;
  }

  Code GetErrorCode() const {
    std::lock_guard<Mutex> lock(error_mutex_);
    return error_code_;
  }

  std::string GetErrorMessage() const {
    std::lock_guard<Mutex> lock(error_mutex_);
    return error_message_;
  }

 protected:
  // Not deleted through this base.
  ~ErrorHolder() = default;

 private:
  mutable Mutex error_mutex_;
  Code error_code_{};
  std::string error_message_;
};

}  // namespace base

// Tests only: sets (or, with null, removes) one environment variable for the
// life of the object and puts the old value back afterwards.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace util {

class ScopedEnvForTest {
 public:
  ScopedEnvForTest(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name))
      old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ScopedEnvForTest(const char* name, const std::string& value)
      : ScopedEnvForTest(name, value.c_str()) {}
  ~ScopedEnvForTest() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnvForTest(const ScopedEnvForTest&) = delete;
  ScopedEnvForTest& operator=(const ScopedEnvForTest&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace util

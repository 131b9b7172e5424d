// How every hub component writes a line: through the center's record, its
// mediator center and its log mediator. While any link is missing (or no
// logger was injected) the line is dropped and the caller goes on.
#pragma once

#include <cstdint>
#include <string>

namespace pallox {

inline constexpr int32_t kLogInfo = 2;
inline constexpr int32_t kLogWarn = 3;
inline constexpr int32_t kLogError = 4;

void Log(int32_t level,
         const char* file,
         int32_t line,
         const char* function,
         const std::string& message);

}  // namespace pallox

#define PALLOX_LOG(level, file, function, message) \
  ::pallox::Log((level), (file), __LINE__, (function), (message))

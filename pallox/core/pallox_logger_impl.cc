#include "pallox/core/pallox_logger_impl.h"

namespace {

const char* LevelTag(int32_t level) {
  switch (level) {
    case 0:
      return "[Verbose]";
    case 1:
      return "[Debug]";
    case 2:
      return "[Info]";
    case 3:
      return "[Warn]";
    case 4:
      return "[Error]";
    case 5:
      return "[Fatal]";
    case 6:
      return "";
    default:
      return "[Unknown]";
  }
}

}  // namespace

std::shared_ptr<PalloxLoggerImpl> PalloxLoggerImpl::GetInstance() {
  static const std::shared_ptr<PalloxLoggerImpl> instance =
      std::make_shared<PalloxLoggerImpl>();
  instance->minLevel_ = 0;
  return instance;
}

void PalloxLoggerImpl::setLogCallback(Sink sink) {
  std::atomic_store(
      &sink_,
      std::shared_ptr<const Sink>(
          sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr));
}

void PalloxLoggerImpl::log(int32_t level,
                           std::string tag,
                           const char* /*file*/,
                           const char* function,
                           int32_t line,
                           std::string message) {
  if (level < minLevel_ || message.empty()) {
    return;
  }
  const std::shared_ptr<const Sink> sink = std::atomic_load(&sink_);
  if (!sink) {
    return;
  }
  std::string text = LevelTag(level);
  text += " | ";
  text += tag;
  text += " | ";
  text += function ? function : "";
  text += " | ";
  text += std::to_string(line);
  text += " | ";
  text += message;
  (*sink)(level, text);
}

void PalloxLoggerImpl::setLevel(int32_t level) {
  minLevel_ = level;
}

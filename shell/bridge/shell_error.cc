#include "bridge/shell_error.h"

#include <cstdio>
#include <ostream>

namespace tavelin {

namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u{%x}", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string ShellError::Display() const {
  switch (kind_) {
    case Kind::kFailed:
      return "Failed";
    case Kind::kInitFailed:
      return "Initialize failed, operation:" + text_;
    case Kind::kInvalidParam:
      return "Invalid param, name: value";
    case Kind::kUnsupport:
      return "Unsupport " + text_;
    case Kind::kNotFound:
      return "Not found";
    case Kind::kIo:
      return "Io failed";
    case Kind::kUnknownPath:
      return "UnknownPath";
    case Kind::kOperationFailed:
      return "Result Error: " + text_;
    case Kind::kLibraryLoad:
      return text_;
    case Kind::kLockFailed:
      return "LockFailed";
    case Kind::kTimeout:
      return "Timeout: " + text_;
    case Kind::kInvalidParamWithNameValue:
      return "Invalid param, " + text_ + ": " + value_;
  }
  return "Failed";
}

std::string ShellError::Debug() const {
  switch (kind_) {
    case Kind::kFailed:
      return "Failed";
    case Kind::kInitFailed:
      return "InitFailed(" + Quoted(text_) + ")";
    case Kind::kInvalidParam:
      return "InvalidParam";
    case Kind::kUnsupport:
      return "Unsupport(" + Quoted(text_) + ")";
    case Kind::kNotFound:
      return "NotFound";
    case Kind::kIo:
      return "Io";
    case Kind::kUnknownPath:
      return "UnknownPath";
    case Kind::kOperationFailed:
      return "OperationFailed(" + Quoted(text_) + ")";
    case Kind::kLibraryLoad:
      return "LibraryLoad(DlError(" + Quoted(text_) + "))";
    case Kind::kLockFailed:
      return "LockFailed";
    case Kind::kTimeout:
      return "Timeout(" + Quoted(text_) + ")";
    case Kind::kInvalidParamWithNameValue:
      return "InvalidParamWithNameValue(" + Quoted(text_) + ", " +
             Quoted(value_) + ")";
  }
  return "Failed";
}

std::ostream& operator<<(std::ostream& out, const ShellError& error) {
  return out << error.Debug();
}

base::json::JsonValue build_result_json(int32_t code,
                                        const std::string& message,
                                        base::json::JsonValue data) {
  // Members are kept in insertion order: insert them in key order.
  base::json::JsonValue result(base::json::kJsonObject);
  result.SetJsonObject("code", base::json::JsonValue(code));
  result.SetJsonObject("data", std::move(data));
  result.SetJsonObject("message", base::json::JsonValue(message));
  return result;
}

}  // namespace tavelin

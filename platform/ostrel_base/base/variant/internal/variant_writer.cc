#include "base/variant/internal/variant_writer.h"

#include <cinttypes>
#include <cstdio>

#include "base/json/internal/json_text.h"
#include "base/json/json_value.h"
#include "base/variant/variant.h"

namespace base::variant::internal {

namespace {

using json::internal::AppendDouble;
using json::internal::AppendInt64;
using json::internal::AppendNewLineAndIndent;
using json::internal::AppendQuoted;
using json::internal::AppendUint64;

constexpr char kMask[] = "\"***\"";

// Roughly the length of the text, so that the output grows once: for large
// values, growing by doubling costs more than writing.
size_t EstimateLength(const Variant& value, bool styled, int depth) {
  switch (value.GetType()) {
    case kVariantTypeString:
      return value.AsStr().size() + value.AsStr().size() / 8 + 2;
    case kVariantTypeArray: {
      if (depth >= json::kJsonMaxDepth)
        return 4;
      size_t length = 2;
      for (const Variant& item : value.AsArray()) {
        length += 1 + EstimateLength(item, styled, depth + 1) +
                  (styled ? 2 * depth + 3 : 0);
      }
      return length;
    }
    case kVariantTypeMap: {
      if (depth >= json::kJsonMaxDepth)
        return 4;
      size_t length = 2;
      for (const VariantMapEntry& entry : value.AsMap()) {
        length += entry.first.size() + 4 +
                  EstimateLength(entry.second, styled, depth + 1) +
                  (styled ? 2 * depth + 4 : 0);
      }
      return length;
    }
    default:
      return 8;
  }
}

class Writer {
 public:
  Writer(const TextOptions& options, std::string* out)
      : options_(options), out_(out) {}

  // `depth` counts the containers around `value`.
  void Write(const Variant& value, int depth) {
    switch (value.GetType()) {
      case kVariantTypeBoolean:
        out_->append(value.AsBoolean() ? "true" : "false");
        return;
      case kVariantTypeInt32:
      case kVariantTypeInt64:
        AppendInt64(value.AsInteger(), out_);
        return;
      case kVariantTypeUint32:
      case kVariantTypeUint64:
        AppendUint64(value.AsUint64(), out_);
        return;
      case kVariantTypeDouble:
        AppendDouble(value.AsDouble(), out_);
        return;
      case kVariantTypeString:
        AppendQuoted(value.AsStr(), out_);
        return;
      case kVariantTypePointer:
        WritePointer(value.AsPtr());
        return;
      case kVariantTypeArray:
        if (depth >= json::kJsonMaxDepth)
          break;
        WriteArray(value.AsArray(), depth + 1);
        return;
      case kVariantTypeMap:
        if (depth >= json::kJsonMaxDepth)
          break;
        WriteMap(value.AsMap(), depth + 1);
        return;
      case kVariantTypeNull:
      default:
        break;
    }
    out_->append("null");
  }

 private:
  void WritePointer(void* pointer) {
    if (!options_.pointer_as_address) {
      out_->append("null");
      return;
    }
    char text[32];
    int length = std::snprintf(text, sizeof(text), "\"0x%" PRIxPTR "\"",
                               reinterpret_cast<uintptr_t>(pointer));
    out_->append(text, static_cast<size_t>(length));
  }

  void WriteArray(const VariantArray& items, int depth) {
    if (items.empty()) {
      out_->append("[]");
      return;
    }
    out_->push_back('[');
    bool first = true;
    for (const Variant& item : items) {
      if (!first)
        out_->push_back(',');
      first = false;
      if (options_.styled)
        AppendNewLineAndIndent(depth, out_);
      Write(item, depth);
    }
    if (options_.styled)
      AppendNewLineAndIndent(depth - 1, out_);
    out_->push_back(']');
  }

  void WriteMap(const VariantMap& entries, int depth) {
    if (entries.empty()) {
      out_->append("{}");
      return;
    }
    out_->push_back('{');
    bool first = true;
    for (const VariantMapEntry& entry : entries) {
      if (!first)
        out_->push_back(',');
      first = false;
      if (options_.styled)
        AppendNewLineAndIndent(depth, out_);
      AppendQuoted(entry.first, out_);
      out_->append(options_.styled ? ": " : ":");
      if (options_.masked_keys && options_.masked_keys->count(entry.first)) {
        out_->append(kMask);
      } else {
        Write(entry.second, depth);
      }
    }
    if (options_.styled)
      AppendNewLineAndIndent(depth - 1, out_);
    out_->push_back('}');
  }

  const TextOptions& options_;
  std::string* out_;
};

}  // namespace

void WriteVariant(const Variant& value,
                  const TextOptions& options,
                  std::string* out) {
  if (value.IsArray() || value.IsMap()) {
    out->reserve(out->size() + EstimateLength(value, options.styled, 0));
  }
  Writer(options, out).Write(value, 0);
}

}  // namespace base::variant::internal

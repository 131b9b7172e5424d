/*
 * Turns a Variant into JSON text by giving the shared tree walk a small policy object. The walk
 * visits the value; the policy tells it whether a map member is written or masked, and how a
 * scalar is spelled. The policy keeps only a reference to the caller's options and changes nothing
 * but the output string.
 */
#include "base/variant/internal/variant_writer.h"

#include <cinttypes>
#include <cstdio>

#include "base/json/internal/json_text.h"
#include "base/json/internal/tree_writer.h"
#include "base/variant/internal/variant_tree.h"
#include "base/variant/variant.h"

namespace base::variant::internal {

namespace {

using json::internal::AppendDouble;
using json::internal::AppendInt64;
using json::internal::AppendQuoted;
using json::internal::AppendUint64;

// Scalars as JSON, pointers as the options say, and masked keys as "***".
class TextPolicy {
 public:
  explicit TextPolicy(const TextOptions& options) : options_(options) {}

  json::internal::MemberAction Member(const std::string& key,
                                      const Variant&) const {
    if (options_.masked_keys && options_.masked_keys->count(key))
      return json::internal::MemberAction::kMask;
    return json::internal::MemberAction::kWrite;
  }

  void Scalar(const Variant& value, std::string* out) const {
    switch (value.GetType()) {
      case kVariantTypeBoolean:
        out->append(value.AsBoolean() ? "true" : "false");
        return;
      case kVariantTypeInt32:
      case kVariantTypeInt64:
        AppendInt64(value.AsInteger(), out);
        return;
      case kVariantTypeUint32:
      case kVariantTypeUint64:
        AppendUint64(value.AsUint64(), out);
        return;
      case kVariantTypeDouble:
        AppendDouble(value.AsDouble(), out);
        return;
      case kVariantTypeString:
        AppendQuoted(value.AsStr(), out);
        return;
      case kVariantTypePointer:
        if (options_.pointer_as_address) {
          // Two quotes, "0x" and at most 16 digits for a 64-bit address make 20 characters, so the
          // text fits and length counts no cut-off part.
          char text[32];
          const int length =
              std::snprintf(text, sizeof(text), "\"0x%" PRIxPTR "\"",
                            reinterpret_cast<uintptr_t>(value.AsPtr()));
          out->append(text, static_cast<size_t>(length));
          return;
        }
        break;
      default:
        break;
    }
    // Null values end here, and so do pointers when addresses are not wanted.
    out->append("null");
  }

 private:
  const TextOptions& options_;
};

}  // namespace

void WriteVariant(const Variant& value,
                  const TextOptions& options,
                  std::string* out) {
  // The temporary policy lives until this call returns, so the options reference it holds stays
  // valid for the whole walk.
  json::internal::WriteTree<VariantTreeTraits>(value, options.styled,
                                               TextPolicy(options), out);
}

}  // namespace base::variant::internal

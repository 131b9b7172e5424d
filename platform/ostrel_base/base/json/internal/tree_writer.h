// The one JSON writer of the value trees (JsonValue, Variant). The walk over
// arrays and maps, the layout (compact or indented) and the depth limit live
// here; each value type writes its own scalars and says per map member
// whether it is written, left out or masked.
//
// `Traits` is the value type's tree description (node_tree.h).
// `Policy` has:
//   MemberAction Member(const std::string& key, const Value&) const;
//   void Scalar(const Value&, std::string* out) const;  // not a container
#pragma once

#include <string>
#include <string_view>

#include "base/json/internal/json_text.h"
#include "base/json/json_value.h"

namespace base::json::internal {

enum class MemberAction { kWrite, kSkip, kMask };

// Roughly the length of the text, so that the output grows once: for large
// values, growing by doubling costs more than writing.
template <class Traits>
size_t EstimateTreeLength(const typename Traits::Value& value,
                          bool styled,
                          int depth) {
  if (Traits::IsText(value)) {
    const size_t text_length = Traits::TextLength(value);
    return text_length + text_length / 8 + 2;
  }
  const auto* array = Traits::ArrayOf(value);
  const auto* map = Traits::MapOf(value);
  if (!array && !map)
    return 8;
  if (depth >= kJsonMaxDepth)
    return 4;
  size_t length = 2;
  if (array) {
    for (const auto& item : *array) {
      length += 1 + EstimateTreeLength<Traits>(item, styled, depth + 1) +
                (styled ? 2 * depth + 3 : 0);
    }
  } else {
    for (const auto& entry : *map) {
      length += entry.first.size() + 4 +
                EstimateTreeLength<Traits>(entry.second, styled, depth + 1) +
                (styled ? 2 * depth + 4 : 0);
    }
  }
  return length;
}

template <class Traits, class Policy>
class TreeWriter {
 public:
  using Value = typename Traits::Value;

  TreeWriter(bool styled, const Policy& policy, std::string* out)
      : styled_(styled), policy_(policy), out_(out) {}

  // Appends `value` as JSON text. Containers nested deeper than the JSON
  // depth limit are written as null, so the text always reads back.
  void WriteDocument(const Value& value) {
    if (Traits::ArrayOf(value) || Traits::MapOf(value))
      out_->reserve(out_->size() +
                    EstimateTreeLength<Traits>(value, styled_, 0));
    Write(value, 0);
  }

 private:
  // `depth` counts the containers around `value`.
  void Write(const Value& value, int depth) {
    const auto* array = Traits::ArrayOf(value);
    const auto* map = Traits::MapOf(value);
    if (!array && !map) {
      policy_.Scalar(value, out_);
    } else if (depth >= kJsonMaxDepth) {
      out_->append("null");
    } else if (array) {
      WriteArray(*array, depth + 1);
    } else {
      WriteMap(*map, depth + 1);
    }
  }

  template <class Array>
  void WriteArray(const Array& items, int depth) {
    if (items.empty()) {
      out_->append("[]");
      return;
    }
    out_->push_back('[');
    bool first = true;
    for (const Value& item : items) {
      if (!first)
        out_->push_back(',');
      first = false;
      if (styled_)
        AppendNewLineAndIndent(depth, out_);
      Write(item, depth);
    }
    if (styled_)
      AppendNewLineAndIndent(depth - 1, out_);
    out_->push_back(']');
  }

  template <class Map>
  void WriteMap(const Map& entries, int depth) {
    bool first = true;
    for (const auto& entry : entries) {
      const MemberAction action = policy_.Member(entry.first, entry.second);
      if (action == MemberAction::kSkip)
        continue;
      out_->push_back(first ? '{' : ',');
      first = false;
      if (styled_)
        AppendNewLineAndIndent(depth, out_);
      AppendQuoted(entry.first, out_);
      out_->append(styled_ ? ": " : ":");
      if (action == MemberAction::kMask) {
        out_->append("\"***\"");
      } else {
        Write(entry.second, depth);
      }
    }
    if (first) {
      out_->append("{}");
      return;
    }
    if (styled_)
      AppendNewLineAndIndent(depth - 1, out_);
    out_->push_back('}');
  }

  const bool styled_;
  const Policy& policy_;
  std::string* out_;
};

template <class Traits, class Policy>
void WriteTree(const typename Traits::Value& value,
               bool styled,
               const Policy& policy,
               std::string* out) {
  TreeWriter<Traits, Policy>(styled, policy, out).WriteDocument(value);
}

}  // namespace base::json::internal

#include "property_paths.h"

namespace vomrex::internal {

std::span<const KeyRow> PathRow::keys() const {
  return {kPropertyKeys + first_key, key_count};
}

std::span<const PathRow> PropertyPaths() {
  return {kPropertyPaths, kPropertyPathCount};
}

PathMatch MatchPropertyPath(std::string_view path) {
  PathMatch match;
  size_t best_known = 0;  // bytes of the path the best entry knows
  for (const PathRow& row : PropertyPaths()) {
    std::string_view name;
    size_t known = path.size();
    if (!row.has_name()) {
      if (path != row.pattern) {
        continue;
      }
    } else {
      // At least one byte of name between the two known parts.
      if (path.size() <= row.prefix.size() + row.suffix.size() ||
          !path.starts_with(row.prefix) || !path.ends_with(row.suffix)) {
        continue;
      }
      known = row.prefix.size() + row.suffix.size();
      name = path.substr(row.prefix.size(), path.size() - known);
    }
    if (match.result != MatchResult::kUnknown && known < best_known) {
      continue;
    }
    if (match.result != MatchResult::kUnknown && known == best_known) {
      match.result = MatchResult::kAmbiguous;
      match.first = match.first != nullptr ? match.first : match.row;
      match.second = &row;
      match.row = nullptr;
      match.name = {};
      continue;
    }
    match = PathMatch{};
    match.result = MatchResult::kMatched;
    match.row = &row;
    match.name = name;
    best_known = known;
  }
  return match;
}

std::string FormatPropertyPath(const PathRow& row, std::string_view name) {
  if (!row.has_name()) {
    return row.pattern;
  }
  std::string path;
  path.reserve(row.prefix.size() + name.size() + row.suffix.size());
  path.append(row.prefix).append(name).append(row.suffix);
  return path;
}

NameOwner OwnerOfDeviceClass(int32_t device_class) {
  for (size_t i = 0; i < kNameOwnerCount; ++i) {
    if (kNameOwners[i].device_class != 0 &&
        kNameOwners[i].device_class == device_class) {
      return kNameOwners[i].owner;
    }
  }
  return NameOwner::kNone;
}

const NameOwnerRow* FindNameOwner(NameOwner owner) {
  for (size_t i = 0; i < kNameOwnerCount; ++i) {
    if (kNameOwners[i].owner == owner) {
      return &kNameOwners[i];
    }
  }
  return nullptr;
}

bool NameIsUnambiguous(NameOwner owner, std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (const PathRow& row : PropertyPaths()) {
    if (row.owner != owner) {
      continue;
    }
    const std::string path = FormatPropertyPath(row, name);
    PathMatch match = MatchPropertyPath(path);
    if (match.result != MatchResult::kMatched || match.row != &row) {
      return false;
    }
  }
  return true;
}

}  // namespace vomrex::internal

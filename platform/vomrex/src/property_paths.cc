#include "property_paths.h"

namespace vomrex::internal {

std::span<const KeySpec> PathSpec::keys() const {
  return {kPropertyKeys + first_key, key_count};
}

std::span<const PathSpec> PropertyPaths() {
  return {kPropertyPaths, kPropertyPathCount};
}

PathMatch MatchPropertyPath(std::string_view path) {
  PathMatch match;
  size_t best_known = 0;  // bytes of the path the best entry knows
  for (const PathSpec& spec : PropertyPaths()) {
    std::string_view name;
    size_t known = path.size();
    if (!spec.has_name()) {
      if (path != spec.pattern) {
        continue;
      }
    } else {
      // At least one byte of name between the two known parts.
      if (path.size() <= spec.prefix.size() + spec.suffix.size() ||
          !path.starts_with(spec.prefix) || !path.ends_with(spec.suffix)) {
        continue;
      }
      known = spec.prefix.size() + spec.suffix.size();
      name = path.substr(spec.prefix.size(), path.size() - known);
    }
    if (match.result != MatchResult::kUnknown && known < best_known) {
      continue;
    }
    if (match.result != MatchResult::kUnknown && known == best_known) {
      match.result = MatchResult::kAmbiguous;
      match.first = match.first != nullptr ? match.first : match.spec;
      match.second = &spec;
      match.spec = nullptr;
      match.name = {};
      continue;
    }
    match = PathMatch{};
    match.result = MatchResult::kMatched;
    match.spec = &spec;
    match.name = name;
    best_known = known;
  }
  return match;
}

std::string FormatPropertyPath(const PathSpec& spec, std::string_view name) {
  if (!spec.has_name()) {
    return spec.pattern;
  }
  std::string path;
  path.reserve(spec.prefix.size() + name.size() + spec.suffix.size());
  path.append(spec.prefix).append(name).append(spec.suffix);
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

const NameOwnerSpec* FindNameOwner(NameOwner owner) {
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
  for (const PathSpec& spec : PropertyPaths()) {
    if (spec.owner != owner) {
      continue;
    }
    const std::string path = FormatPropertyPath(spec, name);
    PathMatch match = MatchPropertyPath(path);
    if (match.result != MatchResult::kMatched || match.spec != &spec) {
      return false;
    }
  }
  return true;
}

}  // namespace vomrex::internal

// The audio/video library's property paths with outside names in them
// (device names of the system, stream ids of the server).
//
// Input: a byte choosing whose name it is (a stream or a device class), a
// name, a line feed, then a path as it might arrive. Contract:
// - a path is matched exactly when some entry's prefix starts it and suffix
//   ends it with a name between; of those, the entry that knows the most of
//   the path is the match, and a tie leaves it ambiguous; a match formats
//   back to the very path;
// - a name the matcher calls unambiguous reads back as itself in every path
//   of its owner, and one it refuses fails to in at least one;
// - the library adds exactly the names the matcher accepts, stores and gives
//   back a value under each of their paths, drops them on removal (then
//   -106), and frees every variant it made.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "property_paths.h"
#include "vomrex/vomrex.h"
#include "vomrex/vomrex_test_hooks.h"

using vomrex::internal::FormatPropertyPath;
using vomrex::internal::MatchPropertyPath;
using vomrex::internal::MatchResult;
using vomrex::internal::NameIsUnambiguous;
using vomrex::internal::NameOwner;
using vomrex::internal::PathMatch;
using vomrex::internal::PathRow;
using vomrex::internal::PropertyPaths;

namespace {

// How much of `path` the entry knows when it matches; 0 when it does not.
size_t KnownBytes(const PathRow& row, std::string_view path) {
  if (!row.has_name()) {
    return path == row.pattern ? path.size() : 0;
  }
  const size_t known = row.prefix.size() + row.suffix.size();
  if (path.size() > known && path.substr(0, row.prefix.size()) == row.prefix &&
      path.substr(path.size() - row.suffix.size()) == row.suffix) {
    return known;
  }
  return 0;
}

void CheckPath(std::string_view path) {
  size_t best = 0;
  int at_best = 0;
  for (const PathRow& row : PropertyPaths()) {
    size_t known = KnownBytes(row, path);
    if (known > best) {
      best = known;
      at_best = 1;
    } else if (known != 0 && known == best) {
      ++at_best;
    }
  }
  PathMatch match = MatchPropertyPath(path);
  if (best == 0) {
    FUZZ_CHECK(match.result == MatchResult::kUnknown, "matched a stranger");
    return;
  }
  if (at_best > 1) {
    FUZZ_CHECK(match.result == MatchResult::kAmbiguous, "a tie was decided");
    FUZZ_CHECK(KnownBytes(*match.first, path) == best &&
                   KnownBytes(*match.second, path) == best,
               "ambiguous between entries that do not both match");
    return;
  }
  FUZZ_CHECK(match.result == MatchResult::kMatched, "missed a match");
  FUZZ_CHECK(KnownBytes(*match.row, path) == best, "not the best match");
  FUZZ_CHECK(FormatPropertyPath(*match.row, match.name) == path,
             "the match does not format back to the path");
}

struct Owner {
  NameOwner owner;
  int32_t device_class;  // 0: a stream
};

constexpr Owner kOwners[] = {
    {NameOwner::kStream, 0},
    {NameOwner::kExternal, VOMREX_DEVICE_EXTERNAL},
    {NameOwner::kMediaPlayer, VOMREX_DEVICE_MEDIA_PLAYER},
    {NameOwner::kCamera, VOMREX_DEVICE_CAMERA},
    {NameOwner::kMic, VOMREX_DEVICE_MIC},
    {NameOwner::kSpeaker, VOMREX_DEVICE_SPEAKER},
};

bool ReadsBack(const PathRow& row, std::string_view name) {
  const std::string path = FormatPropertyPath(row, name);
  PathMatch match = MatchPropertyPath(path);
  return match.result == MatchResult::kMatched && match.row == &row &&
         match.name == name;
}

// A value of the path's type, or null for a type this check does not build.
vomrex_variant_t* SampleValue(const PathRow& row) {
  using vomrex::internal::ValueKind;
  switch (row.kind) {
    case ValueKind::kBool:
      return vomrex_variant_bool_alloc(1);
    case ValueKind::kInt32:
      return vomrex_variant_int32_alloc(7);
    case ValueKind::kUint32:
      return vomrex_variant_uint32_alloc(7);
    case ValueKind::kString:
      return vomrex_variant_string_alloc("x");
    case ValueKind::kArray:
      return vomrex_variant_array_alloc();
    case ValueKind::kDict:
      return vomrex_variant_dict_alloc();
    default:
      return nullptr;
  }
}

int32_t Add(const Owner& owner, const char* name) {
  return owner.device_class == 0
             ? vomrex_add_stream("session", name, nullptr)
             : vomrex_add_device(owner.device_class, name, nullptr);
}

int32_t Remove(const Owner& owner, const char* name) {
  return owner.device_class == 0
             ? vomrex_remove_stream("session", name)
             : vomrex_remove_device(owner.device_class, name);
}

void CheckName(const Owner& owner, const std::string& name) {
  bool all_read_back = !name.empty();
  for (const PathRow& row : PropertyPaths()) {
    if (row.owner == owner.owner && !ReadsBack(row, name)) {
      all_read_back = false;
    }
  }
  FUZZ_CHECK(NameIsUnambiguous(owner.owner, name) == all_read_back,
             "the verdict on a name disagrees with its paths");

  const int32_t added = Add(owner, name.c_str());
  if (name.empty()) {
    FUZZ_CHECK(added == VOMREX_ERR_INVALID_ARGUMENT, "an empty name added");
    return;
  }
  if (!all_read_back) {
    FUZZ_CHECK(added == VOMREX_ERR_AMBIGUOUS_NAME,
               "a name that loses one of its paths was added");
    return;
  }
  FUZZ_CHECK(added == VOMREX_OK, "an unambiguous name was refused");
  FUZZ_CHECK(Add(owner, name.c_str()) == VOMREX_ERR_EXISTS, "added twice");
  for (const PathRow& row : PropertyPaths()) {
    if (row.owner != owner.owner ||
        (row.ops & (vomrex::internal::kOpSet | vomrex::internal::kOpGet)) !=
            (vomrex::internal::kOpSet | vomrex::internal::kOpGet)) {
      continue;
    }
    vomrex_variant_t* value = SampleValue(row);
    if (value == nullptr) {
      continue;
    }
    const std::string path = FormatPropertyPath(row, name);
    FUZZ_CHECK(vomrex_set_property(path.c_str(), value) == VOMREX_OK,
               "a value of the path's type was refused");
    vomrex_variant_t* got = vomrex_get_property(path.c_str());
    FUZZ_CHECK(vomrex_variant_compare(got, value) == 0,
               "the stored value did not come back");
    vomrex_variant_unref(got);
    vomrex_variant_unref(value);
  }
  FUZZ_CHECK(Remove(owner, name.c_str()) == VOMREX_OK, "not removed");
  FUZZ_CHECK(Remove(owner, name.c_str()) == VOMREX_ERR_NOT_FOUND,
             "removed twice");
  for (const PathRow& row : PropertyPaths()) {
    if (row.owner == owner.owner && (row.ops & vomrex::internal::kOpGet)) {
      const std::string path = FormatPropertyPath(row, name);
      FUZZ_CHECK(vomrex_get_property(path.c_str()) == nullptr,
                 "a removed name kept its values");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const Owner& owner = kOwners[input.Byte() % std::size(kOwners)];
  // The C interface sees a name up to its first zero byte.
  const std::string_view raw_name = input.Until('\n');
  const std::string name(raw_name.substr(0, raw_name.find('\0')));
  const std::string_view path = input.Rest();

  CheckPath(path);
  CheckPath(raw_name);
  CheckName(owner, name);
  for (const PathRow& row : PropertyPaths()) {
    if (row.owner == owner.owner) {
      CheckPath(FormatPropertyPath(row, raw_name));
    }
  }

  vomrex_test_reset();
  FUZZ_CHECK(vomrex_variant_live_count() == 0, "variants left alive");
  return 0;
}

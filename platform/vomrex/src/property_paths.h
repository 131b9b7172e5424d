// The table of the library's property paths and the matcher that reads a
// path against it. The table itself is generated from
// idl/vomrex/property_paths.json (see tools/gen_vomrex_paths); this header
// only gives its shape.
//
// A path with a name is "<prefix><name><suffix>", e.g. "device.camera." +
// "USB2.0 Camera" + ".preview". Names come from outside (device names of the
// system, stream ids of the server) and may hold dots, so a path is never
// split at its dots: an entry matches when its prefix starts the path and its
// suffix ends it with at least one byte between them, and what lies between
// is the name. Where two entries match, the one that knows more of the path
// wins: "stream.a.codec.setting" is "stream.%s.codec.setting" of the stream
// "a", not "stream.%s.setting" of "a.codec". A name that would be read
// otherwise in one of its own paths (the stream "a.codec") is refused when it
// is added (NameIsUnambiguous), and the table generator allows such
// overlapping entries only for streams and devices that are added first.
// Two entries that know equally much of a path leave it ambiguous.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vomrex::internal {

enum class ValueKind : uint8_t {
  kAny,
  kInt32,
  kUint32,
  kUint64,
  kBool,
  kFloat,
  kString,
  kBuffer,
  kMediaFrame,
  kDict,
  kArray,
};

// Whose name fills a path's %s.
enum class NameOwner : uint8_t {
  kNone,
  kStream,
  kChannel,
  kCamera,
  kMic,
  kSpeaker,
  kMediaPlayer,
  kExternal,
};

enum PathOp : uint8_t {
  kOpGet = 1,
  kOpSet = 2,
  kOpUpdate = 4,
  kOpExecute = 8,
};

struct KeyRow {
  const char* key;
  ValueKind kind;
};

struct PathRow {
  const char* pattern;
  std::string_view prefix;  // empty for a fixed path
  std::string_view suffix;
  NameOwner owner;
  ValueKind kind;
  ValueKind item_kind;  // arrays: of every element; kAny: any
  uint16_t first_key;   // into kPropertyKeys
  uint16_t key_count;   // 0: any key
  uint8_t ops;          // PathOp bits
  const char* does;

  bool has_name() const { return owner != NameOwner::kNone; }
  std::span<const KeyRow> keys() const;
};

struct NameOwnerRow {
  NameOwner owner;
  bool must_exist;       // the stream or device has to be added first
  int32_t device_class;  // 0: not a device
};

extern const KeyRow kPropertyKeys[];
extern const PathRow kPropertyPaths[];
extern const size_t kPropertyPathCount;
extern const NameOwnerRow kNameOwners[];
extern const size_t kNameOwnerCount;

std::span<const PathRow> PropertyPaths();

enum class MatchResult {
  kMatched,
  kUnknown,
  kAmbiguous,
};

struct PathMatch {
  MatchResult result = MatchResult::kUnknown;
  const PathRow* row = nullptr;  // set when matched
  std::string_view name;         // a view into the path; empty when fixed
  // When ambiguous: two of the entries that matched equally well.
  const PathRow* first = nullptr;
  const PathRow* second = nullptr;
};

PathMatch MatchPropertyPath(std::string_view path);

// The entry's path for `name` (the pattern itself for a fixed path).
std::string FormatPropertyPath(const PathRow& row, std::string_view name);

// The owner of device paths of a class; kNone for an unknown class.
NameOwner OwnerOfDeviceClass(int32_t device_class);
const NameOwnerRow* FindNameOwner(NameOwner owner);

// Whether every path of `owner` with `name` in it reads back as that entry
// and that name: false for an empty name, and for one that another entry
// would take or that leaves a path ambiguous.
bool NameIsUnambiguous(NameOwner owner, std::string_view name);

}  // namespace vomrex::internal

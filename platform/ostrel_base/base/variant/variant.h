// The dynamic value passed between business models, services and the page
// bridge: null, boolean, four integer widths, double, UTF-8 text, array,
// string-keyed map and an opaque pointer.
//
// Reading never fails and never changes the value: a missing key or a value
// of another kind reads as the getter's default (0, false, empty text,
// null). The numeric getters convert between the
// integer widths the way a C++ cast does (the low bits are kept) and read an
// integer as a double; they do not read text as numbers or numbers as text.
//
// Writing by key (`Set`, non-const `operator[]`) and appending (`Add`) turn a
// value of another kind into an empty map or array first.
//
// A map keeps its keys in insertion order and looks keys up linearly: it is
// meant for records of tens of keys, not for large indexes. Add entries with
// Set or operator[], which keep keys unique; AsMap() is for iterating.
//
// A Variant is 16 bytes; text and containers live on the heap, so moving is
// a 16-byte copy. Copying, comparing and destroying walk the tree without
// recursion, so any nesting depth is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::json::internal {
class NodeArena;
class ReadingInto;
}  // namespace base::json::internal

namespace base::variant {

class Variant;

// The containers of a value read from JSON text keep their elements in that
// text's memory, through a memory resource of the library's own: as with any
// polymorphic allocator, swap such a container only with one of the same
// resource (moving and copying are always safe).
using VariantArray =
    std::vector<Variant, std::pmr::polymorphic_allocator<Variant>>;
using VariantMapEntry = std::pair<std::string, Variant>;
using VariantMap =
    std::vector<VariantMapEntry,
                std::pmr::polymorphic_allocator<VariantMapEntry>>;

// The numbers are stable: callers store and compare them (a map is 7).
enum VariantType : uint8_t {
  kVariantTypeNull = 0,
  kVariantTypeBoolean = 1,
  kVariantTypeInt32 = 2,
  kVariantTypeUint32 = 3,
  kVariantTypeInt64 = 4,
  kVariantTypeUint64 = 5,
  kVariantTypeDouble = 6,
  kVariantTypeMap = 7,
  kVariantTypeArray = 8,
  kVariantTypeString = 9,
  kVariantTypePointer = 10,
};

class Variant {
 public:
  constexpr Variant() noexcept : u64_(0), type_(kVariantTypeNull) {}
  // An empty value of the given kind: 0, false, "", [] or {}.
  Variant(VariantType type);
  Variant(std::nullptr_t) noexcept : Variant() {}
  Variant(bool value) noexcept : b_(value), type_(kVariantTypeBoolean) {}
  Variant(int value) noexcept : i64_(value), type_(kVariantTypeInt32) {}
  Variant(unsigned value) noexcept : u64_(value), type_(kVariantTypeUint32) {}
  Variant(long value) noexcept : i64_(value), type_(kVariantTypeInt64) {}
  Variant(long long value) noexcept : i64_(value), type_(kVariantTypeInt64) {}
  Variant(unsigned long value) noexcept
      : u64_(value), type_(kVariantTypeUint64) {}
  Variant(unsigned long long value) noexcept
      : u64_(value), type_(kVariantTypeUint64) {}
  // The flag is accepted for the callers that pass one; it changes nothing.
  Variant(double value, bool reserved = false) noexcept;
  // A null `text` gives a null value.
  Variant(const char* text);
  Variant(std::string_view text);
  Variant(const std::string& text);
  Variant(std::string&& text);
  Variant(const VariantArray& items);
  Variant(VariantArray&& items);
  Variant(const VariantMap& entries);
  Variant(VariantMap&& entries);
  // Kept as an address only; the Variant neither owns nor follows it.
  Variant(const void* pointer) noexcept;

  Variant(const Variant& other);
  Variant(Variant&& other) noexcept : u64_(other.u64_), type_(other.type_) {
    other.type_ = kVariantTypeNull;
  }
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant() {
    if (type_ >= kVariantTypeMap && type_ <= kVariantTypeString)
      Release();
  }

  VariantType GetType() const { return type_; }
  bool IsNull() const { return type_ == kVariantTypeNull; }
  bool IsBoolean() const { return type_ == kVariantTypeBoolean; }
  // Any of the four integer widths.
  bool IsInteger() const {
    return type_ >= kVariantTypeInt32 && type_ <= kVariantTypeUint64;
  }
  bool IsDouble() const { return type_ == kVariantTypeDouble; }
  bool IsString() const { return type_ == kVariantTypeString; }
  bool IsArray() const { return type_ == kVariantTypeArray; }
  bool IsMap() const { return type_ == kVariantTypeMap; }
  bool IsPtr() const { return type_ == kVariantTypePointer; }

  // Back to null.
  void Reset();

  // The value itself.
  bool AsBoolean() const { return type_ == kVariantTypeBoolean && b_; }
  int32_t AsInt32() const { return static_cast<int32_t>(AsInteger()); }
  uint32_t AsUint32() const { return static_cast<uint32_t>(AsInteger()); }
  int64_t AsInteger() const { return IsInteger() ? i64_ : 0; }
  uint64_t AsUint64() const { return IsInteger() ? u64_ : 0; }
  double AsDouble() const;
  void* AsPtr() const { return type_ == kVariantTypePointer ? ptr_ : nullptr; }
  // The text; a shared empty string for another kind.
  const std::string& AsStr() const;
  // The elements / entries; a shared empty container for another kind.
  const VariantArray& AsArray() const;
  const VariantMap& AsMap() const;
  // Mutable access to the elements / entries. For another kind this is a
  // per-thread scratch container, emptied on every call; writes to it are
  // lost and the value is left unchanged.
  VariantArray& AsArray();
  VariantMap& AsMap();

  // Map access. Keys are compared byte for byte.
  bool Has(std::string_view key) const;
  // The value under `key`; a shared null value when absent or not a map.
  const Variant& Get(std::string_view key) const;
  const Variant& operator[](std::string_view key) const { return Get(key); }
  // Creates a null entry when the key is absent (see the note on writes).
  // The reference is valid until the map gains another entry.
  Variant& operator[](std::string_view key);
  // Arrays are not indexed through operator[]: use AsArray().
  Variant& operator[](int) = delete;
  const Variant& operator[](int) const = delete;

  void Set(std::string_view key, Variant&& value);
  void Set(std::string_view key, const Variant& value);
  // Appends to an array.
  void Add(Variant&& value);
  void Add(const Variant& value);

  std::string GetString(std::string_view key,
                        std::string_view default_value = {}) const;
  // Points into the stored text, valid while the entry is unchanged.
  const char* GetCStr(std::string_view key,
                      const char* default_value = "") const;
  bool GetBoolean(std::string_view key, bool default_value = false) const;
  int32_t GetInt32(std::string_view key, int32_t default_value = 0) const;
  int GetInt(std::string_view key, int default_value = 0) const {
    return GetInt32(key, default_value);
  }
  uint32_t GetUint32(std::string_view key, uint32_t default_value = 0) const;
  int64_t GetInteger(std::string_view key, int64_t default_value = 0) const;
  uint64_t GetUint64(std::string_view key, uint64_t default_value = 0) const;
  double GetDouble(std::string_view key, double default_value = 0) const;
  void* GetPtr(std::string_view key, void* default_value = nullptr) const;

  // Compact JSON-like text for log lines; a pointer shows as its address.
  std::string ToString() const;

  // Deep equality. Numbers compare by value across widths and with doubles
  // (NaN equals nothing); maps compare as sets of keys, ignoring order.
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  friend struct VariantTreeTraits;

  const Variant* Find(std::string_view key) const;
  // Makes the value a map / array unless it already is one.
  VariantMap& MutableMap();
  VariantArray& MutableArray();
  // Frees heap storage (text or containers), iteratively for deep trees.
  void Release() noexcept;
  void CopyFrom(const Variant& other);

  union {
    bool b_;
    int64_t i64_;
    uint64_t u64_;
    double d_;
    void* ptr_;
    std::string* str_;
    VariantArray* array_;
    VariantMap* map_;
  };
  VariantType type_;
};

// Makes the parts of a large tree (a page of rows read from a database, say)
// from a few large blocks instead of one heap block each: text nodes, maps
// and the entry storage it hands out. Making and freeing such a tree one
// block at a time costs more than reading its rows did. Used on one thread
// while it lives; the values it made may then be moved, read, changed and
// freed on any thread (what they gain later comes from the heap), and the
// blocks go back once the last part is freed.
class VariantArena {
 public:
  // `expected_bytes` is a guess at what the tree will take.
  explicit VariantArena(size_t expected_bytes);
  ~VariantArena();
  VariantArena(const VariantArena&) = delete;
  VariantArena& operator=(const VariantArena&) = delete;

  // Text whose node comes from the arena (a long text keeps its own buffer).
  Variant Text(std::string&& text);
  // Empty entries whose storage comes from the arena, for Map. Keys are not
  // checked for uniqueness there: give each once.
  VariantMap Entries(size_t capacity);
  // A map of `entries`, its node from the arena; entries from Entries keep
  // their storage.
  Variant Map(VariantMap&& entries);

 private:
  json::internal::NodeArena* arena_;
  std::unique_ptr<json::internal::ReadingInto> reading_;
};

}  // namespace base::variant

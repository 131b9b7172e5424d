/*
 * Implements the dynamic value on top of a one-byte kind and an 8-byte union, in which text and
 * containers are owned pointers. Storage is made through VariantTreeTraits or NewNode and copied
 * or freed by the shared tree walks, so the kind must always match what the union holds. Keyed
 * reads go through Find and fall back to a default, while keyed writes go through MutableMap and
 * may first replace the value. Writes that take another Variant secure it before they touch their
 * own storage, because the source may be part of it. The arena methods at the end build the same
 * values, with nodes taken from an arena.
 */
#include "base/variant/variant.h"

#include "base/json/internal/node_tree.h"
#include "base/variant/internal/variant_tree.h"
#include "base/variant/internal/variant_writer.h"

namespace base::variant {

// The destructor frees exactly these three kinds by one range test.
static_assert(kVariantTypeMap + 1 == kVariantTypeArray &&
              kVariantTypeArray + 1 == kVariantTypeString);

namespace {

// The default constructor is constexpr, so this is ready before any dynamic initialization and Get
// can be used from other static initializers.
const Variant kNullVariant;

// The string is never deleted, so references handed out stay valid even while other statics are
// destroyed at exit. Initialization of a function-local static is thread-safe. The two container
// defaults below work the same way.
const std::string& EmptyString() {
  static const std::string* const empty = new std::string();
  return *empty;
}

const VariantArray& EmptyArray() {
  static const VariantArray* const empty = new VariantArray();
  return *empty;
}

const VariantMap& EmptyMap() {
  static const VariantMap* const empty = new VariantMap();
  return *empty;
}

bool IsSigned(VariantType type) {
  return type == kVariantTypeInt32 || type == kVariantTypeInt64;
}

// Both arguments must already be numbers, which operator== checks. If either is a double, both are
// compared as long double; otherwise the comparison stays in 64-bit integers.
bool NumbersEqual(const Variant& a, const Variant& b) {
  if (a.IsDouble() || b.IsDouble()) {
    // long double carries every 64-bit integer exactly on our targets.
    auto as_long_double = [](const Variant& v) -> long double {
      if (v.IsDouble())
        return v.AsDouble();
      if (IsSigned(v.GetType()))
        return static_cast<long double>(v.AsInteger());
      return static_cast<long double>(v.AsUint64());
    };
    return as_long_double(a) == as_long_double(b);
  }
  // Signed and unsigned values share the same union bits: -1 and 18446744073709551615 look
  // identical through AsUint64. Comparing the signs first keeps them unequal, while int 5 and
  // uint64 5 still match.
  bool a_negative = IsSigned(a.GetType()) && a.AsInteger() < 0;
  bool b_negative = IsSigned(b.GetType()) && b.AsInteger() < 0;
  return a_negative == b_negative && a.AsUint64() == b.AsUint64();
}

}  // namespace

// Zeroing the union first already gives the boolean, integer and pointer kinds their empty value.
// The Make helpers then replace it with a node for the kinds that own storage.
Variant::Variant(VariantType type) : u64_(0), type_(type) {
  switch (type) {
    case kVariantTypeString:
      VariantTreeTraits::MakeString(*this, std::string(), nullptr);
      break;
    case kVariantTypeArray:
      VariantTreeTraits::MakeArray(*this, nullptr);
      break;
    case kVariantTypeMap:
      VariantTreeTraits::MakeObject(*this, nullptr);
      break;
    case kVariantTypeDouble:
      d_ = 0;
      break;
    case kVariantTypeNull:
    case kVariantTypeBoolean:
    case kVariantTypeInt32:
    case kVariantTypeUint32:
    case kVariantTypeInt64:
    case kVariantTypeUint64:
    case kVariantTypePointer:
      break;
    // A number outside the enum, such as 11, becomes null instead of a kind the other methods do
    // not know.
    default:
      type_ = kVariantTypeNull;
  }
}

Variant::Variant(double value, bool /*reserved*/) noexcept
    : d_(value), type_(kVariantTypeDouble) {}

Variant::Variant(const char* text) : Variant() {
  if (text != nullptr)
    VariantTreeTraits::MakeString(*this, text, nullptr);
}

Variant::Variant(std::string_view text) : Variant() {
  VariantTreeTraits::MakeString(*this, text, nullptr);
}

Variant::Variant(const std::string& text) : Variant() {
  VariantTreeTraits::MakeString(*this, text, nullptr);
}

Variant::Variant(std::string&& text) : Variant() {
  VariantTreeTraits::MakeString(*this, std::move(text), nullptr);
}

// Delegating to Variant() completes the object before the body runs, so if copying an element
// throws, the destructor still frees the array and what was copied so far. The map overload relies
// on the same rule.
Variant::Variant(const VariantArray& items) : Variant() {
  MutableArray().reserve(items.size());
  for (const Variant& item : items)
    array_->push_back(item);
}

// Takes over the vector's buffer together with its memory resource, so the elements are neither
// copied nor moved one by one.
Variant::Variant(VariantArray&& items) : Variant() {
  array_ = json::internal::NewNode<VariantArray>(nullptr, std::move(items));
  type_ = kVariantTypeArray;
}

Variant::Variant(const VariantMap& entries) : Variant() {
  MutableMap().reserve(entries.size());
  for (const VariantMapEntry& entry : entries)
    map_->push_back(entry);
}

Variant::Variant(VariantMap&& entries) : Variant() {
  map_ = json::internal::NewNode<VariantMap>(nullptr, std::move(entries));
  type_ = kVariantTypeMap;
}

Variant::Variant(const void* pointer) noexcept
    : ptr_(const_cast<void*>(pointer)), type_(kVariantTypePointer) {}

// Starts from null because CopyFrom fills this value without releasing anything it held before.
Variant::Variant(const Variant& other) : Variant() {
  CopyFrom(other);
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // Copy first: `other` may live inside this value.
    Variant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    // Detach first: `other` may live inside this value.
    Variant taken(std::move(other));
    Reset();
    // u64_ carries the raw 8 bytes of whichever member is in use, and ownership goes with them.
    // `taken` must then become null, or its destructor would free the storage just adopted.
    u64_ = taken.u64_;
    type_ = taken.type_;
    taken.type_ = kVariantTypeNull;
  }
  return *this;
}

void Variant::Reset() {
  // Kinds 7 to 9 own storage; for the others there is nothing to free, and a pointer's target is
  // left alone.
  if (type_ >= kVariantTypeMap && type_ <= kVariantTypeString)
    Release();
  type_ = kVariantTypeNull;
  u64_ = 0;
}

void Variant::Release() noexcept {
  json::internal::ReleaseTree<VariantTreeTraits>(*this);
}

void Variant::CopyFrom(const Variant& other) {
  json::internal::CopyTree<VariantTreeTraits>(other, *this);
}

// Any other value held here is destroyed first, so callers must secure data that may live inside
// it before calling. The reference lasts only as long as the value stays a map.
VariantMap& Variant::MutableMap() {
  if (type_ != kVariantTypeMap)
    *this = Variant(kVariantTypeMap);
  return *map_;
}

VariantArray& Variant::MutableArray() {
  if (type_ != kVariantTypeArray)
    *this = Variant(kVariantTypeArray);
  return *array_;
}

// The 32-bit kinds were widened when stored, so they are read from the 64-bit members too.
// Integers beyond 2^53 may round: 9007199254740993 reads as 9007199254740992.
double Variant::AsDouble() const {
  switch (type_) {
    case kVariantTypeDouble:
      return d_;
    case kVariantTypeInt32:
    case kVariantTypeInt64:
      return static_cast<double>(i64_);
    case kVariantTypeUint32:
    case kVariantTypeUint64:
      return static_cast<double>(u64_);
    default:
      return 0;
  }
}

const std::string& Variant::AsStr() const {
  return type_ == kVariantTypeString ? *str_ : EmptyString();
}

const VariantArray& Variant::AsArray() const {
  return type_ == kVariantTypeArray ? *array_ : EmptyArray();
}

const VariantMap& Variant::AsMap() const {
  return type_ == kVariantTypeMap ? *map_ : EmptyMap();
}

VariantArray& Variant::AsArray() {
  if (type_ == kVariantTypeArray)
    return *array_;
  // One container serves all calls on a thread, so a reference from an earlier call on a non-array
  // is emptied by the next such call.
  thread_local VariantArray scratch;
  scratch.clear();
  return scratch;
}

VariantMap& Variant::AsMap() {
  if (type_ == kVariantTypeMap)
    return *map_;
  thread_local VariantMap scratch;
  scratch.clear();
  return scratch;
}

// Returns the first match, or null when the key is absent or this is not a map. The pointer goes
// into the map's own storage, so it must not be kept across a write that adds an entry.
const Variant* Variant::Find(std::string_view key) const {
  if (type_ != kVariantTypeMap)
    return nullptr;
  for (const VariantMapEntry& entry : *map_) {
    if (entry.first == key)
      return &entry.second;
  }
  return nullptr;
}

bool Variant::Has(std::string_view key) const {
  return Find(key) != nullptr;
}

const Variant& Variant::Get(std::string_view key) const {
  const Variant* found = Find(key);
  return found ? *found : kNullVariant;
}

Variant& Variant::operator[](std::string_view key) {
  VariantMap& map = MutableMap();
  for (VariantMapEntry& entry : map) {
    if (entry.first == key)
      return entry.second;
  }
  // Reached only when the scan found no equal key, which keeps keys unique; appending at the end
  // keeps insertion order.
  return map.emplace_back(std::string(key), Variant()).second;
}

// When the source is an entry of this same map, that entry stays behind as null.
void Variant::Set(std::string_view key, Variant&& value) {
  // Take the value first: it may live inside this map.
  Variant taken(std::move(value));
  (*this)[key] = std::move(taken);
}

void Variant::Set(std::string_view key, const Variant& value) {
  Set(key, Variant(value));
}

// The value is taken before MutableArray, which may destroy the old content, and before push_back,
// which may move the elements.
void Variant::Add(Variant&& value) {
  Variant taken(std::move(value));
  MutableArray().push_back(std::move(taken));
}

void Variant::Add(const Variant& value) {
  Add(Variant(value));
}

std::string Variant::GetString(std::string_view key,
                               std::string_view default_value) const {
  const Variant* found = Find(key);
  if (found == nullptr || !found->IsString())
    return std::string(default_value);
  return *found->str_;
}

// The default is returned as given, so passing null can give null back.
const char* Variant::GetCStr(std::string_view key,
                             const char* default_value) const {
  const Variant* found = Find(key);
  if (found == nullptr || !found->IsString())
    return default_value;
  return found->str_->c_str();
}

bool Variant::GetBoolean(std::string_view key, bool default_value) const {
  const Variant* found = Find(key);
  return found && found->IsBoolean() ? found->b_ : default_value;
}

// A kind mismatch gives the default, but a wider or unsigned integer is cut to its low 32 bits: a
// stored uint32 4294967295 reads as -1.
int32_t Variant::GetInt32(std::string_view key, int32_t default_value) const {
  const Variant* found = Find(key);
  return found && found->IsInteger() ? found->AsInt32() : default_value;
}

uint32_t Variant::GetUint32(std::string_view key,
                            uint32_t default_value) const {
  const Variant* found = Find(key);
  return found && found->IsInteger() ? found->AsUint32() : default_value;
}

int64_t Variant::GetInteger(std::string_view key, int64_t default_value) const {
  const Variant* found = Find(key);
  return found && found->IsInteger() ? found->AsInteger() : default_value;
}

// A negative integer is reinterpreted, not rejected: a stored -1 reads as 18446744073709551615.
uint64_t Variant::GetUint64(std::string_view key,
                            uint64_t default_value) const {
  const Variant* found = Find(key);
  return found && found->IsInteger() ? found->AsUint64() : default_value;
}

double Variant::GetDouble(std::string_view key, double default_value) const {
  const Variant* found = Find(key);
  if (found == nullptr || !(found->IsDouble() || found->IsInteger())) {
    return default_value;
  }
  return found->AsDouble();
}

void* Variant::GetPtr(std::string_view key, void* default_value) const {
  const Variant* found = Find(key);
  return found && found->IsPtr() ? found->ptr_ : default_value;
}

std::string Variant::ToString() const {
  std::string text;
  internal::TextOptions options;
  options.pointer_as_address = true;
  internal::WriteVariant(*this, options, &text);
  return text;
}

// Keeps the pairs still to compare in a vector instead of recursing, so deep values cost heap and
// not stack. The first mismatch ends the comparison; the values are equal when the list runs
// empty.
bool operator==(const Variant& a, const Variant& b) {
  std::vector<std::pair<const Variant*, const Variant*>> pending;
  pending.emplace_back(&a, &b);
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    bool x_number = x->IsInteger() || x->IsDouble();
    bool y_number = y->IsInteger() || y->IsDouble();
    // Numbers are settled before the kinds are compared, because int32 1 and double 1.0 are equal
    // despite different kinds. A number never equals a non-number, so true and 1 differ.
    if (x_number || y_number) {
      if (!(x_number && y_number && NumbersEqual(*x, *y)))
        return false;
      continue;
    }
    if (x->type_ != y->type_)
      return false;
    switch (x->type_) {
      case kVariantTypeNull:
        break;
      case kVariantTypeBoolean:
        if (x->b_ != y->b_)
          return false;
        break;
      case kVariantTypePointer:
        if (x->ptr_ != y->ptr_)
          return false;
        break;
      case kVariantTypeString:
        if (*x->str_ != *y->str_)
          return false;
        break;
      case kVariantTypeArray: {
        const VariantArray& xs = *x->array_;
        const VariantArray& ys = *y->array_;
        if (xs.size() != ys.size())
          return false;
        for (size_t i = 0; i < xs.size(); ++i)
          pending.emplace_back(&xs[i], &ys[i]);
        break;
      }
      case kVariantTypeMap: {
        const VariantMap& xs = *x->map_;
        const VariantMap& ys = *y->map_;
        // With unique keys, equal sizes and every key of xs found in ys mean the same key set, so
        // no reverse check is needed. Equal sizes also keep ys[i] in range.
        if (xs.size() != ys.size())
          return false;
        for (size_t i = 0; i < xs.size(); ++i) {
          // Same order is the common case; fall back to a lookup.
          const Variant* other =
              xs[i].first == ys[i].first ? &ys[i].second : y->Find(xs[i].first);
          if (other == nullptr)
            return false;
          pending.emplace_back(&xs[i].second, other);
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// arena_ is declared before reading_, so it is already set when reading_ is built from it.
VariantArena::VariantArena(size_t expected_bytes)
    : arena_(json::internal::NodeArena::Create(expected_bytes)),
      reading_(std::make_unique<json::internal::ReadingInto>(arena_)) {}

VariantArena::~VariantArena() {
  // Must come before Finish: left to the implicit member destruction, reading_ would go only after
  // the body, when the arena had already been finished.
  reading_.reset();
  arena_->Finish();
}

Variant VariantArena::Text(std::string&& text) {
  Variant v;
  VariantTreeTraits::MakeString(v, std::move(text), arena_);
  return v;
}

// Reserving once lets up to `capacity` entries be added without reallocating. Moving the result
// keeps its memory resource; a copy would get the default one.
VariantMap VariantArena::Entries(size_t capacity) {
  VariantMap entries(json::internal::ContainerStorageResource());
  entries.reserve(capacity);
  return entries;
}

// Only the map node is made here; the entry buffer is moved in as it is.
Variant VariantArena::Map(VariantMap&& entries) {
  Variant v;
  VariantTreeTraits::AdoptMap(v, std::move(entries), arena_);
  return v;
}

}  // namespace base::variant

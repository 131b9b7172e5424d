#include "variant.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace vomrex::internal {
namespace {

std::atomic<int64_t> g_live_variants{0};

bool IsNumeric(char type) {
  return type == VOMREX_TYPE_INT32 || type == VOMREX_TYPE_UINT32 ||
         type == VOMREX_TYPE_UINT64 || type == VOMREX_TYPE_BOOL ||
         type == VOMREX_TYPE_FLOAT;
}

bool IsKnownType(char type) {
  return IsNumeric(type) || type == VOMREX_TYPE_VOID ||
         type == VOMREX_TYPE_DICT || type == VOMREX_TYPE_ARRAY ||
         type == VOMREX_TYPE_STRING || type == VOMREX_TYPE_BUFFER ||
         type == VOMREX_TYPE_MEDIA_FRAME;
}

// The number in the widest form that keeps it: signed for int32 and bool,
// unsigned for the unsigned types, a double for a float.
struct Wide {
  bool is_float = false;
  bool is_signed = false;
  double f = 0;
  int64_t s = 0;
  uint64_t u = 0;
};

Wide WidenNumber(const vomrex_variant* v) {
  Wide w;
  switch (v->type) {
    case VOMREX_TYPE_INT32:
      w.is_signed = true;
      w.s = v->number.i32;
      break;
    case VOMREX_TYPE_BOOL:
      w.is_signed = true;
      w.s = v->number.b ? 1 : 0;
      break;
    case VOMREX_TYPE_UINT32:
      w.u = v->number.u32;
      break;
    case VOMREX_TYPE_UINT64:
      w.u = v->number.u64;
      break;
    case VOMREX_TYPE_FLOAT:
      w.is_float = true;
      w.f = v->number.f;
      break;
    default:
      break;
  }
  return w;
}

// A float cut toward zero into an integer type, held to its range (a C cast
// of an out-of-range float is undefined).
template <typename T>
T FloatTo(double f) {
  if (std::isnan(f)) {
    return 0;
  }
  if (f <= static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  if (f >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(f);
}

template <typename T>
T NumberAs(const vomrex_variant* v) {
  if (v == nullptr || !IsNumeric(v->type)) {
    return 0;
  }
  Wide w = WidenNumber(v);
  if (w.is_float) {
    return FloatTo<T>(w.f);
  }
  return w.is_signed ? static_cast<T>(w.s) : static_cast<T>(w.u);
}

void ReleaseFrame(vomrex_media_frame* frame);

bool Contains(const vomrex_variant* tree, const vomrex_variant* target) {
  if (tree == target) {
    return true;
  }
  for (const auto& [key, value] : tree->entries) {
    if (Contains(value, target)) {
      return true;
    }
  }
  for (const vomrex_variant* item : tree->items) {
    if (Contains(item, target)) {
      return true;
    }
  }
  return false;
}

int CompareBytes(const std::string& a, const std::string& b) {
  int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

template <typename T>
int CompareValues(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareNumbers(const vomrex_variant* a, const vomrex_variant* b) {
  Wide x = WidenNumber(a);
  Wide y = WidenNumber(b);
  if (x.is_float || y.is_float) {
    double fx = x.is_float ? x.f
                           : (x.is_signed ? static_cast<double>(x.s)
                                          : static_cast<double>(x.u));
    double fy = y.is_float ? y.f
                           : (y.is_signed ? static_cast<double>(y.s)
                                          : static_cast<double>(y.u));
    // NaN sorts after every number and equal to itself, so that the order
    // stays total.
    if (std::isnan(fx) || std::isnan(fy)) {
      return std::isnan(fx) == std::isnan(fy) ? 0 : (std::isnan(fx) ? 1 : -1);
    }
    return CompareValues(fx, fy);
  }
  if (x.is_signed && y.is_signed) {
    return CompareValues(x.s, y.s);
  }
  if (!x.is_signed && !y.is_signed) {
    return CompareValues(x.u, y.u);
  }
  // One signed, one unsigned: a negative one is the smaller.
  if (x.is_signed) {
    return x.s < 0 ? -1 : CompareValues(static_cast<uint64_t>(x.s), y.u);
  }
  return y.s < 0 ? 1 : CompareValues(x.u, static_cast<uint64_t>(y.s));
}

int Compare(const vomrex_variant* a, const vomrex_variant* b) {
  if (a == b) {
    return 0;
  }
  if (a == nullptr || b == nullptr) {
    return a == nullptr ? -1 : 1;
  }
  if (a->type != b->type) {
    return CompareValues(a->type, b->type);
  }
  switch (a->type) {
    case VOMREX_TYPE_VOID:
      return 0;
    case VOMREX_TYPE_STRING:
    case VOMREX_TYPE_BUFFER:
      return CompareBytes(a->bytes, b->bytes);
    case VOMREX_TYPE_MEDIA_FRAME:
      return CompareValues(reinterpret_cast<uintptr_t>(a->frame),
                           reinterpret_cast<uintptr_t>(b->frame));
    case VOMREX_TYPE_ARRAY: {
      size_t n = std::min(a->items.size(), b->items.size());
      for (size_t i = 0; i < n; ++i) {
        if (int r = Compare(a->items[i], b->items[i]); r != 0) {
          return r;
        }
      }
      return CompareValues(a->items.size(), b->items.size());
    }
    case VOMREX_TYPE_DICT: {
      using Entry = std::pair<std::string, vomrex_variant*>;
      auto sorted = [](const std::vector<Entry>& entries) {
        std::vector<const Entry*> out;
        for (const Entry& e : entries) {
          out.push_back(&e);
        }
        std::sort(out.begin(), out.end(), [](const Entry* x, const Entry* y) {
          return x->first < y->first;
        });
        return out;
      };
      std::vector<const Entry*> x = sorted(a->entries);
      std::vector<const Entry*> y = sorted(b->entries);
      size_t n = std::min(x.size(), y.size());
      for (size_t i = 0; i < n; ++i) {
        if (int r = CompareBytes(x[i]->first, y[i]->first); r != 0) {
          return r;
        }
        if (int r = Compare(x[i]->second, y[i]->second); r != 0) {
          return r;
        }
      }
      return CompareValues(x.size(), y.size());
    }
    default:
      return CompareNumbers(a, b);
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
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
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// indent < 0: one line.
void Dump(std::string& out, const vomrex_variant* v, int indent, int depth) {
  auto newline = [&](int level) {
    if (indent >= 0) {
      out += '\n';
      out.append(static_cast<size_t>(level * indent), ' ');
    }
  };
  char buf[64];
  switch (v->type) {
    case VOMREX_TYPE_VOID:
      out += "null";
      return;
    case VOMREX_TYPE_INT32:
      std::snprintf(buf, sizeof(buf), "%" PRId32, v->number.i32);
      break;
    case VOMREX_TYPE_UINT32:
      std::snprintf(buf, sizeof(buf), "%" PRIu32 "u", v->number.u32);
      break;
    case VOMREX_TYPE_UINT64:
      std::snprintf(buf, sizeof(buf), "%" PRIu64 "t", v->number.u64);
      break;
    case VOMREX_TYPE_FLOAT:
      std::snprintf(buf, sizeof(buf), "%gf", static_cast<double>(v->number.f));
      break;
    case VOMREX_TYPE_BOOL:
      out += v->number.b ? "true" : "false";
      return;
    case VOMREX_TYPE_STRING:
      AppendQuoted(out, v->bytes);
      return;
    case VOMREX_TYPE_BUFFER:
      std::snprintf(buf, sizeof(buf), "<buffer %zu bytes>", v->bytes.size());
      break;
    case VOMREX_TYPE_MEDIA_FRAME:
      out += "<media-frame>";
      return;
    case VOMREX_TYPE_ARRAY:
      out += '[';
      for (size_t i = 0; i < v->items.size(); ++i) {
        out += i == 0 ? "" : (indent >= 0 ? "," : ", ");
        newline(depth + 1);
        Dump(out, v->items[i], indent, depth + 1);
      }
      if (!v->items.empty()) {
        newline(depth);
      }
      out += ']';
      return;
    case VOMREX_TYPE_DICT:
      out += '{';
      for (size_t i = 0; i < v->entries.size(); ++i) {
        out += i == 0 ? "" : (indent >= 0 ? "," : ", ");
        newline(depth + 1);
        AppendQuoted(out, v->entries[i].first);
        out += ": ";
        Dump(out, v->entries[i].second, indent, depth + 1);
      }
      if (!v->entries.empty()) {
        newline(depth);
      }
      out += '}';
      return;
    default:
      out += "?";
      return;
  }
  out += buf;
}

char* DumpToHeap(const vomrex_variant* v, int indent) {
  std::string out;
  if (v == nullptr) {
    out = "nullptr";
  } else {
    Dump(out, v, indent, 0);
  }
  char* text = static_cast<char*>(std::malloc(out.size() + 1));
  if (text != nullptr) {
    std::memcpy(text, out.c_str(), out.size() + 1);
  }
  return text;
}

void ReleaseFrame(vomrex_media_frame* frame) {
  vomrex_media_frame_unref(frame);
}

// Changes a number or bool in place to another number type or bool.
void ConvertNumber(vomrex_variant* v, char type) {
  vomrex_variant::Number n{.u64 = 0};
  switch (type) {
    case VOMREX_TYPE_INT32:
      n.i32 = NumberAs<int32_t>(v);
      break;
    case VOMREX_TYPE_UINT32:
      n.u32 = NumberAs<uint32_t>(v);
      break;
    case VOMREX_TYPE_UINT64:
      n.u64 = NumberAs<uint64_t>(v);
      break;
    case VOMREX_TYPE_BOOL:
      n.b = vomrex_variant_get_bool(v) != 0;
      break;
    case VOMREX_TYPE_FLOAT:
      n.f = vomrex_variant_get_float(v);
      break;
    default:
      break;
  }
  v->number = n;
  v->type = type;
}

}  // namespace

vomrex_variant* NewVariant(char type) {
  auto* v = new vomrex_variant;
  v->type = type;
  g_live_variants.fetch_add(1, std::memory_order_relaxed);
  return v;
}

void ResetVariant(vomrex_variant* v) {
  // Detach first: releasing an element may run arbitrary frees, and the
  // variant must already be consistent by then.
  std::vector<std::pair<std::string, vomrex_variant*>> entries;
  std::vector<vomrex_variant*> items;
  entries.swap(v->entries);
  items.swap(v->items);
  vomrex_media_frame* frame = std::exchange(v->frame, nullptr);
  v->bytes.clear();
  v->bytes.shrink_to_fit();
  v->number.u64 = 0;
  v->type = VOMREX_TYPE_VOID;
  for (auto& [key, value] : entries) {
    vomrex_variant_unref(value);
  }
  for (vomrex_variant* item : items) {
    vomrex_variant_unref(item);
  }
  if (frame != nullptr) {
    ReleaseFrame(frame);
  }
}

vomrex_variant* DeepCopy(const vomrex_variant* v) {
  if (v == nullptr) {
    return nullptr;
  }
  vomrex_variant* copy = NewVariant(v->type);
  copy->number = v->number;
  copy->bytes = v->bytes;
  copy->entries.reserve(v->entries.size());
  for (const auto& [key, value] : v->entries) {
    copy->entries.emplace_back(key, DeepCopy(value));
  }
  copy->items.reserve(v->items.size());
  for (const vomrex_variant* item : v->items) {
    copy->items.push_back(DeepCopy(item));
  }
  copy->frame = vomrex_media_frame_ref(v->frame);
  return copy;
}

vomrex_variant* FindEntry(const vomrex_variant* d, std::string_view key) {
  if (d == nullptr || d->type != VOMREX_TYPE_DICT) {
    return nullptr;
  }
  for (const auto& [k, value] : d->entries) {
    if (k == key) {
      return value;
    }
  }
  return nullptr;
}

void PutEntry(vomrex_variant* d, std::string_view key, vomrex_variant* value) {
  for (auto& [k, old] : d->entries) {
    if (k == key) {
      vomrex_variant_unref(std::exchange(old, value));
      return;
    }
  }
  d->entries.emplace_back(std::string(key), value);
}

}  // namespace vomrex::internal

using vomrex::internal::NewVariant;

extern "C" {

vomrex_variant_t* vomrex_variant_ref(vomrex_variant_t* v) {
  if (v != nullptr) {
    v->refs.fetch_add(1, std::memory_order_relaxed);
  }
  return v;
}

void vomrex_variant_unref(vomrex_variant_t* v) {
  if (v == nullptr || v->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  vomrex::internal::ResetVariant(v);
  delete v;
  vomrex::internal::g_live_variants.fetch_sub(1, std::memory_order_relaxed);
}

int64_t vomrex_variant_live_count(void) {
  return vomrex::internal::g_live_variants.load(std::memory_order_relaxed);
}

vomrex_variant_t* vomrex_variant_int32_alloc(int32_t value) {
  vomrex_variant* v = NewVariant(VOMREX_TYPE_INT32);
  v->number.i32 = value;
  return v;
}

vomrex_variant_t* vomrex_variant_uint32_alloc(uint32_t value) {
  vomrex_variant* v = NewVariant(VOMREX_TYPE_UINT32);
  v->number.u32 = value;
  return v;
}

vomrex_variant_t* vomrex_variant_uint64_alloc(uint64_t value) {
  vomrex_variant* v = NewVariant(VOMREX_TYPE_UINT64);
  v->number.u64 = value;
  return v;
}

vomrex_variant_t* vomrex_variant_bool_alloc(int value) {
  vomrex_variant* v = NewVariant(VOMREX_TYPE_BOOL);
  v->number.b = value != 0;
  return v;
}

vomrex_variant_t* vomrex_variant_float_alloc(float value) {
  vomrex_variant* v = NewVariant(VOMREX_TYPE_FLOAT);
  v->number.f = value;
  return v;
}

vomrex_variant_t* vomrex_variant_string_alloc(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  vomrex_variant* v = NewVariant(VOMREX_TYPE_STRING);
  v->bytes = text;
  return v;
}

vomrex_variant_t* vomrex_variant_buf_owned_alloc(const void* data,
                                                 uint32_t size) {
  if (data == nullptr && size != 0) {
    return nullptr;
  }
  vomrex_variant* v = NewVariant(VOMREX_TYPE_BUFFER);
  if (size != 0) {
    v->bytes.assign(static_cast<const char*>(data), size);
  }
  return v;
}

vomrex_variant_t* vomrex_variant_media_frame_alloc(
    vomrex_media_frame_t* frame) {
  if (frame == nullptr) {
    return nullptr;
  }
  vomrex_variant* v = NewVariant(VOMREX_TYPE_MEDIA_FRAME);
  v->frame = frame;
  return v;
}

vomrex_variant_t* vomrex_variant_dict_alloc(void) {
  return NewVariant(VOMREX_TYPE_DICT);
}

vomrex_variant_t* vomrex_variant_array_alloc(void) {
  return NewVariant(VOMREX_TYPE_ARRAY);
}

vomrex_variant_t* vomrex_variant_copy(const vomrex_variant_t* v) {
  return vomrex::internal::DeepCopy(v);
}

char vomrex_variant_get_type(const vomrex_variant_t* v) {
  return v == nullptr ? VOMREX_TYPE_NONE : v->type;
}

int32_t vomrex_variant_get_int32(const vomrex_variant_t* v) {
  return vomrex::internal::NumberAs<int32_t>(v);
}

uint32_t vomrex_variant_get_uint32(const vomrex_variant_t* v) {
  return vomrex::internal::NumberAs<uint32_t>(v);
}

uint64_t vomrex_variant_get_uint64(const vomrex_variant_t* v) {
  return vomrex::internal::NumberAs<uint64_t>(v);
}

float vomrex_variant_get_float(const vomrex_variant_t* v) {
  if (v == nullptr || !vomrex::internal::IsNumeric(v->type)) {
    return 0;
  }
  vomrex::internal::Wide w = vomrex::internal::WidenNumber(v);
  if (w.is_float) {
    return static_cast<float>(w.f);
  }
  return w.is_signed ? static_cast<float>(w.s) : static_cast<float>(w.u);
}

int vomrex_variant_get_bool(const vomrex_variant_t* v) {
  if (v == nullptr) {
    return 0;
  }
  switch (v->type) {
    case VOMREX_TYPE_VOID:
      return 0;
    case VOMREX_TYPE_FLOAT:
      return v->number.f != 0;
    case VOMREX_TYPE_STRING:
    case VOMREX_TYPE_BUFFER:
      return !v->bytes.empty();
    case VOMREX_TYPE_DICT:
      return !v->entries.empty();
    case VOMREX_TYPE_ARRAY:
      return !v->items.empty();
    case VOMREX_TYPE_MEDIA_FRAME:
      return 1;
    default:
      return vomrex::internal::NumberAs<uint64_t>(v) != 0;
  }
}

const char* vomrex_variant_get_string(const vomrex_variant_t* v) {
  if (v == nullptr || v->type != VOMREX_TYPE_STRING) {
    return nullptr;
  }
  return v->bytes.c_str();
}

const void* vomrex_variant_get_buf(const vomrex_variant_t* v) {
  if (v == nullptr ||
      (v->type != VOMREX_TYPE_BUFFER && v->type != VOMREX_TYPE_STRING)) {
    return nullptr;
  }
  return v->bytes.data();
}

uint32_t vomrex_variant_get_size(const vomrex_variant_t* v) {
  if (v == nullptr) {
    return 0;
  }
  switch (v->type) {
    case VOMREX_TYPE_BUFFER:
    case VOMREX_TYPE_STRING:
      return static_cast<uint32_t>(v->bytes.size());
    case VOMREX_TYPE_DICT:
      return static_cast<uint32_t>(v->entries.size());
    case VOMREX_TYPE_ARRAY:
      return static_cast<uint32_t>(v->items.size());
    default:
      return 0;
  }
}

vomrex_media_frame_t* vomrex_variant_get_media_frame(
    const vomrex_variant_t* v) {
  if (v == nullptr || v->type != VOMREX_TYPE_MEDIA_FRAME) {
    return nullptr;
  }
  return vomrex_media_frame_ref(v->frame);
}

int32_t vomrex_variant_set_int32(vomrex_variant_t* v, int32_t value) {
  if (v == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  vomrex::internal::ResetVariant(v);
  v->type = VOMREX_TYPE_INT32;
  v->number.i32 = value;
  return VOMREX_OK;
}

int32_t vomrex_variant_set_uint32(vomrex_variant_t* v, uint32_t value) {
  if (v == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  vomrex::internal::ResetVariant(v);
  v->type = VOMREX_TYPE_UINT32;
  v->number.u32 = value;
  return VOMREX_OK;
}

int32_t vomrex_variant_set_uint64(vomrex_variant_t* v, uint64_t value) {
  if (v == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  vomrex::internal::ResetVariant(v);
  v->type = VOMREX_TYPE_UINT64;
  v->number.u64 = value;
  return VOMREX_OK;
}

int32_t vomrex_variant_set_bool(vomrex_variant_t* v, int value) {
  if (v == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  vomrex::internal::ResetVariant(v);
  v->type = VOMREX_TYPE_BOOL;
  v->number.b = value != 0;
  return VOMREX_OK;
}

int32_t vomrex_variant_set_float(vomrex_variant_t* v, float value) {
  if (v == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  vomrex::internal::ResetVariant(v);
  v->type = VOMREX_TYPE_FLOAT;
  v->number.f = value;
  return VOMREX_OK;
}

int32_t vomrex_variant_set_string(vomrex_variant_t* v, const char* text) {
  if (v == nullptr || text == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  // The text may be the variant's own.
  std::string copy(text);
  vomrex::internal::ResetVariant(v);
  v->type = VOMREX_TYPE_STRING;
  v->bytes = std::move(copy);
  return VOMREX_OK;
}

int32_t vomrex_variant_set_buf(vomrex_variant_t* v,
                               const void* data,
                               uint32_t size) {
  if (v == nullptr || (data == nullptr && size != 0)) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  std::string copy;
  if (size != 0) {
    copy.assign(static_cast<const char*>(data), size);
  }
  vomrex::internal::ResetVariant(v);
  v->type = VOMREX_TYPE_BUFFER;
  v->bytes = std::move(copy);
  return VOMREX_OK;
}

int32_t vomrex_variant_set_media_frame(vomrex_variant_t* v,
                                       vomrex_media_frame_t* frame) {
  if (v == nullptr || frame == nullptr) {
    vomrex_media_frame_unref(frame);
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  vomrex::internal::ResetVariant(v);
  v->type = VOMREX_TYPE_MEDIA_FRAME;
  v->frame = frame;
  return VOMREX_OK;
}

int32_t vomrex_variant_change_type(vomrex_variant_t* v, char type) {
  using namespace vomrex::internal;
  if (v == nullptr || !IsKnownType(type) || type == VOMREX_TYPE_MEDIA_FRAME) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  if (v->type == type) {
    return VOMREX_OK;
  }
  if (IsNumeric(v->type) && IsNumeric(type)) {
    ConvertNumber(v, type);
    return VOMREX_OK;
  }
  ResetVariant(v);
  v->type = type;
  return VOMREX_OK;
}

int32_t vomrex_variant_clear(vomrex_variant_t* v) {
  if (v == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  vomrex::internal::ResetVariant(v);
  return VOMREX_OK;
}

int32_t vomrex_variant_concat(vomrex_variant_t* dst,
                              const vomrex_variant_t* src) {
  using namespace vomrex::internal;
  if (dst == nullptr || src == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  if (dst->type != VOMREX_TYPE_VOID && dst->type != src->type) {
    return VOMREX_ERR_TYPE_MISMATCH;
  }
  // Copy first: src may be dst, or lie inside it.
  vomrex_variant* copy = DeepCopy(src);
  switch (dst->type) {
    case VOMREX_TYPE_DICT:
      for (auto& [key, value] : copy->entries) {
        PutEntry(dst, key, std::exchange(value, nullptr));
      }
      copy->entries.clear();
      break;
    case VOMREX_TYPE_ARRAY:
      for (vomrex_variant*& item : copy->items) {
        dst->items.push_back(std::exchange(item, nullptr));
      }
      copy->items.clear();
      break;
    case VOMREX_TYPE_STRING:
    case VOMREX_TYPE_BUFFER:
      dst->bytes += copy->bytes;
      break;
    default:
      // Void, or a number, bool or frame: dst takes src's value.
      ResetVariant(dst);
      dst->type = copy->type;
      dst->number = copy->number;
      dst->bytes = std::move(copy->bytes);
      dst->entries = std::move(copy->entries);
      dst->items = std::move(copy->items);
      dst->frame = std::exchange(copy->frame, nullptr);
      copy->entries.clear();
      copy->items.clear();
      break;
  }
  vomrex_variant_unref(copy);
  return VOMREX_OK;
}

int vomrex_variant_compare(const vomrex_variant_t* a,
                           const vomrex_variant_t* b) {
  return vomrex::internal::Compare(a, b);
}

vomrex_variant_t* vomrex_variant_dict_get(const vomrex_variant_t* d,
                                          const char* key) {
  if (key == nullptr) {
    return nullptr;
  }
  return vomrex_variant_ref(vomrex::internal::FindEntry(d, key));
}

int32_t vomrex_variant_dict_set(vomrex_variant_t* d,
                                const char* key,
                                vomrex_variant_t* value) {
  if (d == nullptr || key == nullptr || value == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  if (d->type != VOMREX_TYPE_DICT) {
    return VOMREX_ERR_TYPE_MISMATCH;
  }
  if (vomrex::internal::Contains(value, d)) {
    return VOMREX_ERR_CYCLE;
  }
  vomrex::internal::PutEntry(d, key, vomrex_variant_ref(value));
  return VOMREX_OK;
}

int32_t vomrex_variant_dict_remove(vomrex_variant_t* d, const char* key) {
  if (d == nullptr || key == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  if (d->type != VOMREX_TYPE_DICT) {
    return VOMREX_ERR_TYPE_MISMATCH;
  }
  for (auto it = d->entries.begin(); it != d->entries.end(); ++it) {
    if (it->first == key) {
      vomrex_variant* value = it->second;
      d->entries.erase(it);
      vomrex_variant_unref(value);
      return VOMREX_OK;
    }
  }
  return VOMREX_ERR_NOT_FOUND;
}

vomrex_variant_t* vomrex_variant_dict_at(const vomrex_variant_t* d,
                                         uint32_t index,
                                         const char** key) {
  if (d == nullptr || d->type != VOMREX_TYPE_DICT ||
      index >= d->entries.size()) {
    return nullptr;
  }
  if (key != nullptr) {
    *key = d->entries[index].first.c_str();
  }
  return vomrex_variant_ref(d->entries[index].second);
}

int32_t vomrex_variant_array_append(vomrex_variant_t* a,
                                    vomrex_variant_t* value) {
  if (a == nullptr || value == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  if (a->type != VOMREX_TYPE_ARRAY) {
    return VOMREX_ERR_TYPE_MISMATCH;
  }
  if (vomrex::internal::Contains(value, a)) {
    return VOMREX_ERR_CYCLE;
  }
  a->items.push_back(vomrex_variant_ref(value));
  return VOMREX_OK;
}

vomrex_variant_t* vomrex_variant_array_index(const vomrex_variant_t* a,
                                             uint32_t index) {
  if (a == nullptr || a->type != VOMREX_TYPE_ARRAY ||
      index >= a->items.size()) {
    return nullptr;
  }
  return vomrex_variant_ref(a->items[index]);
}

char* vomrex_variant_dump_standard(const vomrex_variant_t* v) {
  return vomrex::internal::DumpToHeap(v, -1);
}

char* vomrex_variant_dump_pretty(const vomrex_variant_t* v) {
  return vomrex::internal::DumpToHeap(v, 2);
}

void vomrex_string_free(char* text) {
  std::free(text);
}

}  // extern "C"

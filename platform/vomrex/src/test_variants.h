// Test helpers: variants built in one expression, held by a scoped
// reference, shown as their standard dump.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "vomrex/vomrex.h"
#include "vomrex/vomrex_test_hooks.h"

namespace vomrex::testing {

struct Unref {
  void operator()(vomrex_variant_t* v) const { vomrex_variant_unref(v); }
};
using Var = std::unique_ptr<vomrex_variant_t, Unref>;

// The builders below take over the references of the variants they are
// given and hand one back.
inline vomrex_variant_t* I32(int32_t v) {
  return vomrex_variant_int32_alloc(v);
}
inline vomrex_variant_t* U32(uint32_t v) {
  return vomrex_variant_uint32_alloc(v);
}
inline vomrex_variant_t* U64(uint64_t v) {
  return vomrex_variant_uint64_alloc(v);
}
inline vomrex_variant_t* B(bool v) {
  return vomrex_variant_bool_alloc(v);
}
inline vomrex_variant_t* F(float v) {
  return vomrex_variant_float_alloc(v);
}
inline vomrex_variant_t* S(const char* v) {
  return vomrex_variant_string_alloc(v);
}
inline vomrex_variant_t* Buf(const std::string& bytes) {
  return vomrex_variant_buf_owned_alloc(bytes.data(),
                                        static_cast<uint32_t>(bytes.size()));
}
inline vomrex_variant_t* Void() {
  vomrex_variant_t* v = vomrex_variant_int32_alloc(0);
  vomrex_variant_clear(v);
  return v;
}
inline vomrex_variant_t* D(
    std::initializer_list<std::pair<const char*, vomrex_variant_t*>> entries) {
  vomrex_variant_t* d = vomrex_variant_dict_alloc();
  for (const auto& [key, value] : entries) {
    EXPECT_EQ(vomrex_variant_dict_set(d, key, value), VOMREX_OK) << key;
    vomrex_variant_unref(value);
  }
  return d;
}
inline vomrex_variant_t* A(std::initializer_list<vomrex_variant_t*> items) {
  vomrex_variant_t* a = vomrex_variant_array_alloc();
  for (vomrex_variant_t* item : items) {
    EXPECT_EQ(vomrex_variant_array_append(a, item), VOMREX_OK);
    vomrex_variant_unref(item);
  }
  return a;
}

inline std::string Dump(const vomrex_variant_t* v) {
  char* text = vomrex_variant_dump_standard(v);
  std::string out = text;
  vomrex_string_free(text);
  return out;
}

// Every test ends with no more variants alive than it started with: what a
// test leaks, or a store that keeps what it should have dropped, fails the
// test that did it. Only that one: what an earlier case left (its own
// TearDown said so) is where this one starts, so that one failure does not
// fail every case after it in the program.
class VariantLeakCheck : public ::testing::Test {
 protected:
  void SetUp() override { live_at_start_ = vomrex_variant_live_count(); }
  void TearDown() override {
    vomrex_test_reset();
    EXPECT_LE(vomrex_variant_live_count(), live_at_start_);
  }

 private:
  int64_t live_at_start_ = 0;
};

}  // namespace vomrex::testing

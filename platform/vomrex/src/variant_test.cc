#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_variants.h"
#include "vomrex/vomrex.h"

namespace vomrex::testing {
namespace {

using VariantTest = VariantLeakCheck;

TEST_F(VariantTest, TypedAllocAndReads) {
  struct Case {
    const char* what;
    vomrex_variant_t* (*make)();
    char type;
    int32_t i32;
    uint32_t u32;
    uint64_t u64;
    float f;
    int b;
    const char* text;  // null: get_string gives null
  };
  const Case cases[] = {
      {"int32 -5", [] { return I32(-5); }, 'i', -5, 0xfffffffbu,
       0xfffffffffffffffbull, -5.0f, 1, nullptr},
      {"int32 0", [] { return I32(0); }, 'i', 0, 0, 0, 0, 0, nullptr},
      {"uint32 max", [] { return U32(0xffffffffu); }, 'u', -1, 0xffffffffu,
       0xffffffffull, 4294967296.0f, 1, nullptr},
      {"uint64 2^40", [] { return U64(1ull << 40); }, 't', 0, 0, 1ull << 40,
       1099511627776.0f, 1, nullptr},
      {"bool true", [] { return B(true); }, 'b', 1, 1, 1, 1, 1, nullptr},
      {"float 2.75 cut", [] { return F(2.75f); }, 'f', 2, 2, 2, 2.75f, 1,
       nullptr},
      // Out of range floats are held to the target's range, not wrapped.
      {"float -1e20", [] { return F(-1e20f); }, 'f', INT32_MIN, 0, 0, -1e20f, 1,
       nullptr},
      {"string", [] { return S("mic"); }, 'c', 0, 0, 0, 0, 1, "mic"},
      {"empty string", [] { return S(""); }, 'c', 0, 0, 0, 0, 0, ""},
      {"buffer", [] { return Buf(std::string("a\0b", 3)); }, 'y', 0, 0, 0, 0, 1,
       nullptr},
      {"dict",
       [] {
         return D({{"a", I32(1)}});
       },
       '{', 0, 0, 0, 0, 1, nullptr},
      {"empty array", [] { return A({}); }, '[', 0, 0, 0, 0, 0, nullptr},
      {"void", [] { return Void(); }, 'v', 0, 0, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Var v(c.make());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(vomrex_variant_get_type(v.get()), c.type);
    EXPECT_EQ(vomrex_variant_get_int32(v.get()), c.i32);
    EXPECT_EQ(vomrex_variant_get_uint32(v.get()), c.u32);
    EXPECT_EQ(vomrex_variant_get_uint64(v.get()), c.u64);
    EXPECT_FLOAT_EQ(vomrex_variant_get_float(v.get()), c.f);
    EXPECT_EQ(vomrex_variant_get_bool(v.get()), c.b);
    if (c.text == nullptr) {
      EXPECT_EQ(vomrex_variant_get_string(v.get()), nullptr);
    } else {
      EXPECT_STREQ(vomrex_variant_get_string(v.get()), c.text);
    }
  }
}

TEST_F(VariantTest, NullReadsAsNothing) {
  EXPECT_EQ(vomrex_variant_get_type(nullptr), VOMREX_TYPE_NONE);
  EXPECT_EQ(vomrex_variant_get_int32(nullptr), 0);
  EXPECT_EQ(vomrex_variant_get_bool(nullptr), 0);
  EXPECT_EQ(vomrex_variant_get_string(nullptr), nullptr);
  EXPECT_EQ(vomrex_variant_get_size(nullptr), 0u);
  EXPECT_EQ(Dump(nullptr), "nullptr");
  EXPECT_EQ(vomrex_variant_string_alloc(nullptr), nullptr);
  EXPECT_EQ(vomrex_variant_buf_owned_alloc(nullptr, 3), nullptr);
  EXPECT_EQ(vomrex_variant_set_int32(nullptr, 1), VOMREX_ERR_INVALID_ARGUMENT);
  vomrex_variant_unref(nullptr);
}

TEST_F(VariantTest, BufferOwnsACopyOfItsBytes) {
  char bytes[] = {'x', '\0', 'y'};
  Var v(vomrex_variant_buf_owned_alloc(bytes, 3));
  bytes[0] = 'z';
  ASSERT_EQ(vomrex_variant_get_size(v.get()), 3u);
  EXPECT_EQ(std::memcmp(vomrex_variant_get_buf(v.get()), "x\0y", 3), 0);
  Var empty(vomrex_variant_buf_owned_alloc(nullptr, 0));
  EXPECT_EQ(vomrex_variant_get_size(empty.get()), 0u);
  EXPECT_EQ(Dump(v.get()), "<buffer 3 bytes>");
}

// A typed write changes the variant itself, so the dictionary that holds it
// as an element sees the new value and type, and what the element held
// before is released.
TEST_F(VariantTest, TypedWritesChangeTheElementInPlace) {
  Var d(D({{"a", D({{"inner", S("x")}})}, {"b", I32(1)}}));
  Var a(vomrex_variant_dict_get(d.get(), "a"));
  const int64_t before = vomrex_variant_live_count();

  ASSERT_EQ(vomrex_variant_set_uint64(a.get(), 7), VOMREX_OK);
  EXPECT_EQ(Dump(d.get()), R"({"a": 7t, "b": 1})");
  EXPECT_EQ(vomrex_variant_live_count(), before - 1);  // "inner" is gone

  struct Write {
    int32_t (*write)(vomrex_variant_t*);
    const char* dump;
  };
  const Write writes[] = {
      {[](vomrex_variant_t* v) { return vomrex_variant_set_int32(v, -3); },
       R"({"a": -3, "b": 1})"},
      {[](vomrex_variant_t* v) { return vomrex_variant_set_uint32(v, 3); },
       R"({"a": 3u, "b": 1})"},
      {[](vomrex_variant_t* v) { return vomrex_variant_set_bool(v, 1); },
       R"({"a": true, "b": 1})"},
      {[](vomrex_variant_t* v) { return vomrex_variant_set_float(v, 0.5f); },
       R"({"a": 0.5f, "b": 1})"},
      {[](vomrex_variant_t* v) { return vomrex_variant_set_string(v, "q\""); },
       R"({"a": "q\"", "b": 1})"},
      {[](vomrex_variant_t* v) { return vomrex_variant_set_buf(v, "ab", 2); },
       R"({"a": <buffer 2 bytes>, "b": 1})"},
  };
  for (const Write& w : writes) {
    ASSERT_EQ(w.write(a.get()), VOMREX_OK);
    EXPECT_EQ(Dump(d.get()), w.dump);
  }
  EXPECT_EQ(vomrex_variant_set_string(a.get(), nullptr),
            VOMREX_ERR_INVALID_ARGUMENT);
  // Its own text written back to it.
  vomrex_variant_set_string(a.get(), "self");
  EXPECT_EQ(
      vomrex_variant_set_string(a.get(), vomrex_variant_get_string(a.get())),
      VOMREX_OK);
  EXPECT_STREQ(vomrex_variant_get_string(a.get()), "self");
}

TEST_F(VariantTest, DictionaryKeepsInsertionOrderAndItsOwnReferences) {
  Var d(vomrex_variant_dict_alloc());
  Var z(I32(1));
  ASSERT_EQ(vomrex_variant_dict_set(d.get(), "z", z.get()), VOMREX_OK);
  vomrex_variant_t* a = S("first");
  ASSERT_EQ(vomrex_variant_dict_set(d.get(), "a", a), VOMREX_OK);
  vomrex_variant_unref(a);  // the dictionary keeps its own
  ASSERT_EQ(vomrex_variant_dict_set(d.get(), "m", z.get()), VOMREX_OK);
  EXPECT_EQ(Dump(d.get()), R"({"z": 1, "a": "first", "m": 1})");

  // Replacing a key keeps its place; the element is shared, so writing z
  // shows under both keys.
  Var again(S("second"));
  ASSERT_EQ(vomrex_variant_dict_set(d.get(), "a", again.get()), VOMREX_OK);
  vomrex_variant_set_int32(z.get(), 9);
  EXPECT_EQ(Dump(d.get()), R"({"z": 9, "a": "second", "m": 9})");
  EXPECT_EQ(vomrex_variant_get_size(d.get()), 3u);

  const char* key = nullptr;
  Var second(vomrex_variant_dict_at(d.get(), 1, &key));
  EXPECT_STREQ(key, "a");
  EXPECT_STREQ(vomrex_variant_get_string(second.get()), "second");
  EXPECT_EQ(vomrex_variant_dict_at(d.get(), 3, &key), nullptr);

  EXPECT_EQ(vomrex_variant_dict_remove(d.get(), "z"), VOMREX_OK);
  EXPECT_EQ(vomrex_variant_dict_remove(d.get(), "z"), VOMREX_ERR_NOT_FOUND);
  EXPECT_EQ(vomrex_variant_dict_get(d.get(), "z"), nullptr);
  EXPECT_EQ(Dump(d.get()), R"({"a": "second", "m": 9})");

  Var not_dict(I32(0));
  EXPECT_EQ(vomrex_variant_dict_get(not_dict.get(), "a"), nullptr);
  EXPECT_EQ(vomrex_variant_dict_set(not_dict.get(), "a", z.get()),
            VOMREX_ERR_TYPE_MISMATCH);
}

TEST_F(VariantTest, DictGetGivesTheDictionarysOwnElement) {
  Var d(D({{"settings", D({{"volume", U32(20)}})}}));
  {
    Var settings(vomrex_variant_dict_get(d.get(), "settings"));
    Var loop(B(true));
    ASSERT_EQ(vomrex_variant_dict_set(settings.get(), "loop", loop.get()),
              VOMREX_OK);
    Var volume(vomrex_variant_dict_get(settings.get(), "volume"));
    vomrex_variant_set_uint32(volume.get(), 35);
  }
  EXPECT_EQ(Dump(d.get()), R"({"settings": {"volume": 35u, "loop": true}})");
}

TEST_F(VariantTest, ArraysAppendAndIndex) {
  Var a(A({S("mic"), S("USB2.0 Camera")}));
  EXPECT_EQ(vomrex_variant_get_size(a.get()), 2u);
  Var second(vomrex_variant_array_index(a.get(), 1));
  EXPECT_STREQ(vomrex_variant_get_string(second.get()), "USB2.0 Camera");
  vomrex_variant_set_string(second.get(), "changed");
  EXPECT_EQ(Dump(a.get()), R"(["mic", "changed"])");
  EXPECT_EQ(vomrex_variant_array_index(a.get(), 2), nullptr);
  Var d(vomrex_variant_dict_alloc());
  EXPECT_EQ(vomrex_variant_array_index(d.get(), 0), nullptr);
  EXPECT_EQ(vomrex_variant_array_append(d.get(), a.get()),
            VOMREX_ERR_TYPE_MISMATCH);
}

// A container that held itself could never be freed.
TEST_F(VariantTest, ContainersRefuseToHoldThemselves) {
  Var outer(D({{"inner", D({})}}));
  Var inner(vomrex_variant_dict_get(outer.get(), "inner"));
  EXPECT_EQ(vomrex_variant_dict_set(outer.get(), "self", outer.get()),
            VOMREX_ERR_CYCLE);
  EXPECT_EQ(vomrex_variant_dict_set(inner.get(), "up", outer.get()),
            VOMREX_ERR_CYCLE);
  Var list(A({}));
  EXPECT_EQ(vomrex_variant_array_append(list.get(), list.get()),
            VOMREX_ERR_CYCLE);
  // Sharing one element between two containers is no cycle.
  Var other(vomrex_variant_dict_alloc());
  EXPECT_EQ(vomrex_variant_dict_set(other.get(), "shared", inner.get()),
            VOMREX_OK);
  EXPECT_EQ(vomrex_variant_array_append(list.get(), outer.get()), VOMREX_OK);
}

TEST_F(VariantTest, ChangeType) {
  struct Case {
    const char* what;
    vomrex_variant_t* (*make)();
    char to;
    int32_t result;
    const char* dump;
  };
  const Case cases[] = {
      {"int32 to uint64 keeps the value", [] { return I32(42); }, 't',
       VOMREX_OK, "42t"},
      {"float to int32 cuts", [] { return F(-2.5f); }, 'i', VOMREX_OK, "-2"},
      {"int32 to bool", [] { return I32(5); }, 'b', VOMREX_OK, "true"},
      {"uint32 to float", [] { return U32(3); }, 'f', VOMREX_OK, "3f"},
      {"int32 to dict is an empty dict", [] { return I32(0); }, '{', VOMREX_OK,
       "{}"},
      {"dict to array drops the entries",
       [] {
         return D({{"a", S("x")}});
       },
       '[', VOMREX_OK, "[]"},
      {"string to int32 is 0", [] { return S("12"); }, 'i', VOMREX_OK, "0"},
      {"same type changes nothing", [] { return S("keep"); }, 'c', VOMREX_OK,
       R"("keep")"},
      {"to void clears", [] { return A({I32(1)}); }, 'v', VOMREX_OK, "null"},
      {"void to string", [] { return Void(); }, 'c', VOMREX_OK, R"("")"},
      {"unknown letter", [] { return I32(1); }, 'q',
       VOMREX_ERR_INVALID_ARGUMENT, "1"},
      {"no frame out of nothing", [] { return I32(1); }, 'm',
       VOMREX_ERR_INVALID_ARGUMENT, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Var v(c.make());
    EXPECT_EQ(vomrex_variant_change_type(v.get(), c.to), c.result);
    EXPECT_EQ(Dump(v.get()), c.dump);
  }
}

TEST_F(VariantTest, ClearReleasesWhatItHeld) {
  Var d(D({{"a", A({S("x"), S("y")})}, {"b", Buf("zz")}}));
  ASSERT_EQ(vomrex_variant_live_count(), 5);
  ASSERT_EQ(vomrex_variant_clear(d.get()), VOMREX_OK);
  EXPECT_EQ(vomrex_variant_get_type(d.get()), VOMREX_TYPE_VOID);
  EXPECT_EQ(vomrex_variant_get_size(d.get()), 0u);
  EXPECT_EQ(vomrex_variant_live_count(), 1);
  EXPECT_EQ(vomrex_variant_clear(nullptr), VOMREX_ERR_INVALID_ARGUMENT);
}

TEST_F(VariantTest, Concat) {
  struct Case {
    const char* what;
    vomrex_variant_t* (*dst)();
    vomrex_variant_t* (*src)();
    int32_t result;
    const char* dump;  // dst afterwards
  };
  const Case cases[] = {
      {"void takes a copy of a dict", [] { return Void(); },
       [] {
         return D({{"a", I32(1)}, {"b", D({{"c", S("x")}})}});
       },
       VOMREX_OK, R"({"a": 1, "b": {"c": "x"}})"},
      {"void takes a number", [] { return Void(); }, [] { return U32(4); },
       VOMREX_OK, "4u"},
      {"dict merge: old keys in place, new ones after",
       [] {
         return D({{"a", I32(1)}, {"b", I32(2)}});
       },
       [] {
         return D({{"c", I32(3)}, {"a", S("new")}});
       },
       VOMREX_OK, R"({"a": "new", "b": 2, "c": 3})"},
      {"array append", [] { return A({I32(1)}); },
       [] {
         return A({I32(2), S("x")});
       },
       VOMREX_OK, R"([1, 2, "x"])"},
      {"string append", [] { return S("USB2.0"); }, [] { return S(" Camera"); },
       VOMREX_OK, R"("USB2.0 Camera")"},
      {"buffer append", [] { return Buf("ab"); }, [] { return Buf("cde"); },
       VOMREX_OK, "<buffer 5 bytes>"},
      {"same number type takes the value", [] { return I32(1); },
       [] { return I32(7); }, VOMREX_OK, "7"},
      {"other types refused, dst unchanged", [] { return I32(1); },
       [] { return U32(7); }, VOMREX_ERR_TYPE_MISMATCH, "1"},
      {"dict into array refused", [] { return A({}); }, [] { return D({}); },
       VOMREX_ERR_TYPE_MISMATCH, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Var dst(c.dst());
    Var src(c.src());
    const std::string src_before = Dump(src.get());
    EXPECT_EQ(vomrex_variant_concat(dst.get(), src.get()), c.result);
    EXPECT_EQ(Dump(dst.get()), c.dump);
    EXPECT_EQ(Dump(src.get()), src_before);
  }
}

// The copy is deep: changing what concat put into dst leaves src alone, and
// a value concatenated into itself doubles instead of running forever.
TEST_F(VariantTest, ConcatCopiesAndMayConcatItself) {
  Var src(D({{"inner", D({{"x", I32(1)}})}}));
  Var dst(Void());
  ASSERT_EQ(vomrex_variant_concat(dst.get(), src.get()), VOMREX_OK);
  Var inner(vomrex_variant_dict_get(dst.get(), "inner"));
  vomrex_variant_set_int32(inner.get(), 5);
  EXPECT_EQ(Dump(src.get()), R"({"inner": {"x": 1}})");

  Var list(A({I32(1), I32(2)}));
  ASSERT_EQ(vomrex_variant_concat(list.get(), list.get()), VOMREX_OK);
  EXPECT_EQ(Dump(list.get()), "[1, 2, 1, 2]");
}

TEST_F(VariantTest, Compare) {
  struct Case {
    const char* what;
    vomrex_variant_t* (*a)();
    vomrex_variant_t* (*b)();
    int sign;
  };
  const Case cases[] = {
      {"equal ints", [] { return I32(3); }, [] { return I32(3); }, 0},
      {"ints", [] { return I32(-1); }, [] { return I32(2); }, -1},
      {"uint64 above int32 range", [] { return U64(1ull << 40); },
       [] { return U64(1); }, 1},
      {"type letter first: 'i' < 'u'", [] { return I32(100); },
       [] { return U32(1); }, -1},
      {"strings bytewise", [] { return S("ab"); }, [] { return S("b"); }, -1},
      {"prefix first", [] { return S("ab"); }, [] { return S("abc"); }, -1},
      {"buffers", [] { return Buf(std::string("\0", 1)); },
       [] { return Buf(""); }, 1},
      {"dict order does not matter",
       [] {
         return D({{"a", I32(1)}, {"b", I32(2)}});
       },
       [] {
         return D({{"b", I32(2)}, {"a", I32(1)}});
       },
       0},
      {"dict values",
       [] {
         return D({{"a", I32(1)}});
       },
       [] {
         return D({{"a", I32(2)}});
       },
       -1},
      {"dict fewer keys",
       [] {
         return D({{"a", I32(1)}});
       },
       [] {
         return D({{"a", I32(1)}, {"b", I32(0)}});
       },
       -1},
      {"arrays element by element",
       [] {
         return A({I32(1), I32(3)});
       },
       [] {
         return A({I32(1), I32(2), I32(9)});
       },
       1},
      {"NaN after every number", [] { return F(std::nanf("")); },
       [] { return F(1e30f); }, 1},
      {"NaN equals NaN", [] { return F(std::nanf("")); },
       [] { return F(std::nanf("")); }, 0},
      {"void equals void", [] { return Void(); }, [] { return Void(); }, 0},
      {"null first", [] { return static_cast<vomrex_variant_t*>(nullptr); },
       [] { return Void(); }, -1},
  };
  auto sign = [](int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Var a(c.a());
    Var b(c.b());
    EXPECT_EQ(sign(vomrex_variant_compare(a.get(), b.get())), c.sign);
    EXPECT_EQ(sign(vomrex_variant_compare(b.get(), a.get())), -c.sign);
    EXPECT_EQ(vomrex_variant_compare(a.get(), a.get()), 0);
  }
}

TEST_F(VariantTest, DumpsEscapeTextAndShowEveryType) {
  Var v(D({{"text", S("a\"b\\c\n\x01")},
           {"list", A({I32(-1), U32(2), U64(3), F(1.5f), B(false)})},
           {"empty", D({})},
           {"none", Void()}}));
  EXPECT_EQ(Dump(v.get()),
            R"({"text": "a\"b\\c\n\u0001", "list": [-1, 2u, 3t, 1.5f, false], )"
            R"("empty": {}, "none": null})");
  char* pretty = vomrex_variant_dump_pretty(v.get());
  EXPECT_STREQ(pretty,
               "{\n"
               "  \"text\": \"a\\\"b\\\\c\\n\\u0001\",\n"
               "  \"list\": [\n"
               "    -1,\n"
               "    2u,\n"
               "    3t,\n"
               "    1.5f,\n"
               "    false\n"
               "  ],\n"
               "  \"empty\": {},\n"
               "  \"none\": null\n"
               "}");
  vomrex_string_free(pretty);
}

TEST_F(VariantTest, CopyIsDeepAndSharesFrames) {
  Var buffer(Buf("frame"));
  vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer.get());
  Var v(D({{"media-frame", vomrex_variant_media_frame_alloc(frame)},
           {"list", A({S("x")})}}));
  Var copy(vomrex_variant_copy(v.get()));
  EXPECT_EQ(vomrex_variant_compare(v.get(), copy.get()), 0);
  Var list(vomrex_variant_dict_get(copy.get(), "list"));
  vomrex_variant_clear(list.get());
  EXPECT_EQ(Dump(v.get()), R"({"media-frame": <media-frame>, "list": ["x"]})");
  Var a(vomrex_variant_dict_get(v.get(), "media-frame"));
  Var b(vomrex_variant_dict_get(copy.get(), "media-frame"));
  vomrex_media_frame_t* fa = vomrex_variant_get_media_frame(a.get());
  vomrex_media_frame_t* fb = vomrex_variant_get_media_frame(b.get());
  EXPECT_EQ(fa, frame);
  EXPECT_EQ(fb, frame);
  vomrex_media_frame_unref(fa);
  vomrex_media_frame_unref(fb);
}

// The send and receive paths of a frame: bytes into a buffer, the buffer into
// a data frame, the frame into a variant under "media-frame"; and back out
// through the frame's variant or its mapping. Nothing stays alive after.
TEST_F(VariantTest, DataFramesCarryTheirBuffer) {
  const std::string bytes("\x08\x01payload", 9);
  vomrex_variant_t* buffer = Buf(bytes);
  vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer);
  ASSERT_NE(frame, nullptr);
  vomrex_variant_unref(buffer);  // the frame keeps its own
  Var event(D({{"media-frame", vomrex_variant_media_frame_alloc(frame)}}));

  Var entry(vomrex_variant_dict_get(event.get(), "media-frame"));
  vomrex_media_frame_t* got = vomrex_variant_get_media_frame(entry.get());
  ASSERT_EQ(got, frame);
  vomrex_variant_t* data = vomrex_data_frame_get_variant(got);
  ASSERT_EQ(vomrex_variant_get_size(data), bytes.size());
  EXPECT_EQ(
      std::memcmp(vomrex_variant_get_buf(data), bytes.data(), bytes.size()), 0);

  vomrex_media_frame_mem_t* mem = vomrex_media_frame_mem_alloc();
  ASSERT_EQ(vomrex_media_frame_map(got, mem, 1), VOMREX_OK);
  EXPECT_EQ(vomrex_media_frame_mem_get_data(mem, 0),
            vomrex_variant_get_buf(data));
  EXPECT_EQ(vomrex_media_frame_mem_get_stride(mem, 0),
            static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(vomrex_media_frame_mem_get_data(mem, 1), nullptr);
  // One mapping at a time; the refused record is freed all the same.
  EXPECT_EQ(vomrex_media_frame_map(got, vomrex_media_frame_mem_alloc(), 1),
            VOMREX_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vomrex_media_frame_unmap(got, 1), VOMREX_OK);
  EXPECT_EQ(vomrex_media_frame_unmap(got, 1), VOMREX_ERR_INVALID_ARGUMENT);
  // A mapping left open goes with the frame.
  ASSERT_EQ(vomrex_media_frame_map(got, vomrex_media_frame_mem_alloc(), 1),
            VOMREX_OK);
  vomrex_media_frame_unref(got);

  // Only buffers make data frames; set_media_frame takes over the frame.
  Var text(S("x"));
  EXPECT_EQ(vomrex_data_frame_attach(text.get()), nullptr);
  Var other(I32(0));
  ASSERT_EQ(vomrex_variant_set_media_frame(
                other.get(), vomrex_variant_get_media_frame(entry.get())),
            VOMREX_OK);
  EXPECT_EQ(vomrex_variant_get_type(other.get()), VOMREX_TYPE_MEDIA_FRAME);
  EXPECT_EQ(vomrex_variant_media_frame_alloc(nullptr), nullptr);
}

TEST_F(VariantTest, ReferenceCountsHoldAcrossThreads) {
  Var shared(D({{"a", S("x")}}));
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < kRounds; ++i) {
        vomrex_variant_t* ref = vomrex_variant_ref(shared.get());
        vomrex_variant_t* element = vomrex_variant_dict_get(ref, "a");
        vomrex_variant_t* own = vomrex_variant_int32_alloc(i);
        vomrex_variant_unref(own);
        vomrex_variant_unref(element);
        vomrex_variant_unref(ref);
      }
    });
  }
  go.store(true);
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(vomrex_variant_live_count(), 2);
  EXPECT_EQ(Dump(shared.get()), R"({"a": "x"})");
}

}  // namespace
}  // namespace vomrex::testing

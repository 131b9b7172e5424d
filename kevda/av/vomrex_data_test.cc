#include "kevda/av/vomrex_data.h"
#include "vomrex/vomrex_test_hooks.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vomrex {
namespace {

std::string Dump(const vomrex_data& data) {
  char* text = vomrex_variant_dump_standard(data.handle());
  std::string out = text;
  vomrex_string_free(text);
  return out;
}

// Holders must give back every reference they took: the library's count of
// live variants is where it was before the test, once the property store
// has let go of what the test put there.
class VomrexDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vomrex_test_reset();
    baseline_ = vomrex_variant_live_count();
  }
  void TearDown() override {
    vomrex_test_reset();
    EXPECT_EQ(vomrex_variant_live_count(), baseline_);
  }
  int64_t live() const { return vomrex_variant_live_count() - baseline_; }

 private:
  int64_t baseline_ = 0;
};

TEST_F(VomrexDataTest, LookupOnAnEmptyHolderMakesADictionaryEntry) {
  vomrex_data settings;
  vomrex_data a = settings["a"];
  EXPECT_TRUE(a.is_entry());
  EXPECT_EQ(a.type(), 'i');
  EXPECT_EQ(Dump(settings), R"({"a": 0})");
  a = int32_t{5};
  EXPECT_EQ(Dump(settings), R"({"a": 5})");
  EXPECT_FALSE(settings.is_entry());
  // Looking up an existing key leaves its value alone.
  EXPECT_EQ(settings["a"].ToInt32(), 5);
  EXPECT_EQ(vomrex_variant_get_size(settings.handle()), 1u);
}

TEST_F(VomrexDataTest, EmptyOrNullKeysLeaveTheValueAlone) {
  vomrex_data number(vomrex_variant_int32_alloc(7));
  for (vomrex_data found : {number[""], number[nullptr]}) {
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(found.is_entry());
  }
  EXPECT_EQ(number.type(), 'i');
  EXPECT_EQ(number.ToInt32(), 7);
  vomrex_data empty;
  EXPECT_TRUE(empty[""].empty());
  EXPECT_TRUE(empty.empty());
}

// The element for "a" (int32 0) becomes a dictionary in place, so the chain
// builds nested settings inside the one outer dictionary.
TEST_F(VomrexDataTest, ChainedLookupsBuildNestedSettings) {
  vomrex_data settings;
  settings["a"];
  settings["a"]["b"] = true;
  settings["a"]["c"]["d"] = "deep";
  settings["e"] = uint32_t{16000};
  EXPECT_EQ(Dump(settings),
            R"({"a": {"b": true, "c": {"d": "deep"}}, "e": 16000u})");
  // A value of another type is changed into a dictionary too, and a copy
  // sharing the handle sees the change.
  vomrex_data text(vomrex_variant_string_alloc("x"));
  vomrex_data copy = text;
  text["k"] = int32_t{1};
  EXPECT_EQ(Dump(copy), R"({"k": 1})");
}

TEST_F(VomrexDataTest, TypedWritesThroughAnEntryChangeTheElement) {
  struct Case {
    void (*write)(vomrex_data&);
    const char* dump;
  };
  const Case cases[] = {
      {[](vomrex_data& e) { e = int32_t{-16000}; }, R"({"k": -16000})"},
      {[](vomrex_data& e) { e = uint32_t{100}; }, R"({"k": 100u})"},
      {[](vomrex_data& e) { e = uint64_t{1} << 40; },
       R"({"k": 1099511627776t})"},
      {[](vomrex_data& e) { e = false; }, R"({"k": false})"},
      {[](vomrex_data& e) { e = "media-player"; }, R"({"k": "media-player"})"},
      {[](vomrex_data& e) { e = std::string("USB2.0 Camera"); },
       R"({"k": "USB2.0 Camera"})"},
      {[](vomrex_data& e) { e = static_cast<const char*>(nullptr); },
       R"({"k": 0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    vomrex_data settings;
    vomrex_data entry = settings["k"];
    const vomrex_variant_t* element = entry.handle();
    c.write(entry);
    EXPECT_EQ(Dump(settings), c.dump);
    EXPECT_EQ(entry.handle(), element);  // in place
  }
}

// A holder that is no entry gets a new value of its own; whoever shared its
// old handle keeps the old value.
TEST_F(VomrexDataTest, TypedWritesToAPlainHolderAllocate) {
  vomrex_data first(vomrex_variant_int32_alloc(1));
  vomrex_data second = first;
  second = "two";
  EXPECT_EQ(first.ToInt32(), 1);
  EXPECT_EQ(second.ToString(), "two");
  EXPECT_FALSE(second.is_entry());
}

TEST_F(VomrexDataTest, AssigningToAnEntryCopiesIntoTheElement) {
  vomrex_data settings;
  vomrex_data source;
  source["volume"] = uint32_t{20};
  source["loop"] = true;
  settings["player"] = source;
  EXPECT_EQ(Dump(settings), R"({"player": {"volume": 20u, "loop": true}})");
  // A copy: changing the source afterwards does not reach the element.
  source["volume"] = uint32_t{35};
  EXPECT_EQ(Dump(settings), R"({"player": {"volume": 20u, "loop": true}})");

  settings["player"] = vomrex_data(vomrex_variant_string_alloc("x"));
  EXPECT_EQ(Dump(settings), R"({"player": "x"})");
  // An empty holder makes the element an int32.
  settings["player"] = vomrex_data();
  EXPECT_EQ(Dump(settings), R"({"player": 0})");
  vomrex_data entry = settings["player"];
  const vomrex_data& same = entry;
  entry = same;  // assigning an element to itself keeps it
  EXPECT_EQ(Dump(settings), R"({"player": 0})");
}

TEST_F(VomrexDataTest, AssigningToAPlainHolderSharesTheHandle) {
  vomrex_data a(vomrex_variant_int32_alloc(1));
  vomrex_data b(vomrex_variant_int32_alloc(2));
  ASSERT_EQ(live(), 2);
  b = a;
  EXPECT_EQ(b.handle(), a.handle());
  EXPECT_EQ(live(), 1);  // b's old value went
  // Taking an entry makes the holder an entry of that dictionary.
  vomrex_data settings;
  vomrex_data plain;
  plain = settings["k"];
  EXPECT_TRUE(plain.is_entry());
  plain = int32_t{9};
  EXPECT_EQ(Dump(settings), R"({"k": 9})");
}

TEST_F(VomrexDataTest, CopiesShareAndDestructionReleases) {
  {
    vomrex_data settings;
    vomrex_data entry = settings["k"];
    vomrex_data copy = entry;
    EXPECT_TRUE(copy.is_entry());
    EXPECT_EQ(copy.handle(), entry.handle());
    vomrex_data moved = std::move(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(moved.is_entry());
    EXPECT_EQ(live(), 2);
  }
  EXPECT_EQ(live(), 0);
  vomrex_data borrowed(vomrex_variant_int32_alloc(3));
  vomrex_variant_t* handle = borrowed.Detach();
  EXPECT_TRUE(borrowed.empty());
  EXPECT_EQ(live(), 1);
  vomrex_variant_unref(handle);
}

TEST_F(VomrexDataTest, SetEntryStoresTheHandleItself) {
  vomrex_data settings;
  settings.SetEntry("nothing", vomrex_data());
  EXPECT_TRUE(settings.empty());
  vomrex_data list(vomrex_variant_array_alloc());
  vomrex_variant_t* name = vomrex_variant_string_alloc("asr-send-device");
  vomrex_variant_array_append(list.handle(), name);
  vomrex_variant_unref(name);
  vomrex_data keep = list;
  settings.SetEntry("input", std::move(list));
  settings.SetEntry("", keep);
  settings.SetEntry(nullptr, keep);
  EXPECT_EQ(Dump(settings), R"({"input": ["asr-send-device"]})");
  // The dictionary holds the very handle, not a copy.
  EXPECT_EQ(settings["input"].handle(), keep.handle());
  // A value of another type is made a dictionary first.
  vomrex_data number(vomrex_variant_int32_alloc(1));
  number.SetEntry("k", vomrex_data(vomrex_variant_bool_alloc(1)));
  EXPECT_EQ(Dump(number), R"({"k": true})");
}

TEST_F(VomrexDataTest, TypedReads) {
  struct Case {
    vomrex_variant_t* (*make)();
    char type;
    int32_t i32;
    uint32_t u32;
    uint64_t u64;
    bool b;
    float f;
    const char* text;
  };
  const Case cases[] = {
      {[] { return static_cast<vomrex_variant_t*>(nullptr); }, 0, 0, 0, 0,
       false, 0, ""},
      {[] { return vomrex_variant_int32_alloc(-2); }, 'i', -2, 0xfffffffeu,
       0xfffffffffffffffeull, true, -2, ""},
      {[] { return vomrex_variant_uint64_alloc(5); }, 't', 5, 5, 5, true, 5,
       ""},
      {[] { return vomrex_variant_bool_alloc(1); }, 'b', 1, 1, 1, true, 1, ""},
      {[] { return vomrex_variant_float_alloc(1.5f); }, 'f', 1, 1, 1, true,
       1.5f, ""},
      {[] { return vomrex_variant_string_alloc("default"); }, 'c', 0, 0, 0,
       true, 0, "default"},
      {[] { return vomrex_variant_dict_alloc(); }, '{', 0, 0, 0, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    vomrex_data data(c.make());
    EXPECT_EQ(data.type(), c.type);
    EXPECT_EQ(data.ToInt32(), c.i32);
    EXPECT_EQ(data.ToUint32(), c.u32);
    EXPECT_EQ(data.ToUint64(), c.u64);
    EXPECT_EQ(data.ToBool(), c.b);
    EXPECT_FLOAT_EQ(data.ToFloat(), c.f);
    EXPECT_EQ(data.ToString(), c.text);
  }
}

TEST_F(VomrexDataTest, FormatPropertyPath) {
  struct Case {
    const char* format;
    std::string arg;
    const char* path;  // null: no path
  };
  const std::string long_name(300, 'n');
  const std::string long_path = ("stream." + long_name).substr(0, 259);
  const Case cases[] = {
      {"stream.%s.enabled", "ai-audio-stream",
       "stream.ai-audio-stream.enabled"},
      {"device.camera.%s.preview", "USB2.0 Camera",
       "device.camera.USB2.0 Camera.preview"},
      {"device.mic.default", "ignored", "device.mic.default"},
      {"a%%b.%s", "x", "a%b.x"},
      {"stream.%s.enabled", long_name, long_path.c_str()},
      {nullptr, "x", nullptr},
      {"", "x", nullptr},
      {"%s", "", nullptr},  // formats to nothing
      {"stream.%d", "x", nullptr},
      {"%s.%s", "x", nullptr},
      {"stream.%", "x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format == nullptr ? "(null)" : c.format);
    char buffer[kVomrexPropertyPathSize];
    std::memset(buffer, 'Z', sizeof(buffer));
    const char* path = FormatVomrexPropertyPath(c.format, buffer, c.arg);
    if (c.path == nullptr) {
      EXPECT_EQ(path, nullptr);
    } else {
      ASSERT_EQ(path, buffer);
      EXPECT_STREQ(path, c.path);
    }
    // Zeroed first: nothing of what was there before is left after the text.
    const size_t used = path == nullptr ? 0 : std::strlen(path);
    for (size_t i = used; i < sizeof(buffer); ++i) {
      ASSERT_EQ(buffer[i], '\0') << i;
    }
  }
}

TEST_F(VomrexDataTest, PropertyCallsPassTheLibrarysResultsOn) {
  ASSERT_EQ(
      vomrex_add_device(VOMREX_DEVICE_MEDIA_PLAYER, "call.ai player", nullptr),
      VOMREX_OK);
  vomrex_data setting;
  setting["volume"] = uint32_t{20};
  EXPECT_EQ(UpdateVomrexProperty("device.media-player.%s.setting",
                                 "call.ai player", setting),
            VOMREX_OK);
  vomrex_data loop;
  loop["loop"] = true;
  EXPECT_EQ(UpdateVomrexProperty("device.media-player.%s.setting",
                                 "call.ai player", std::move(loop)),
            VOMREX_OK);
  vomrex_data got = GetVomrexPropertyFormatted("device.media-player.%s.setting",
                                               "call.ai player");
  EXPECT_FALSE(got.is_entry());
  EXPECT_EQ(Dump(got), R"({"volume": 20u, "loop": true})");
  EXPECT_EQ(got["volume"].ToUint32(), 20u);

  struct Case {
    int32_t (*call)(const char*, const std::string&, vomrex_data);
    const char* format;
    const char* arg;
    vomrex_variant_t* (*value)();
    int32_t result;
  };
  const Case cases[] = {
      {ExecuteVomrexProperty, "device.media-player.%s.pause", "call.ai player",
       [] { return vomrex_variant_bool_alloc(0); }, VOMREX_OK},
      {SetVomrexProperty, "device.media-player.%s.pause", "call.ai player",
       [] { return vomrex_variant_bool_alloc(0); }, VOMREX_ERR_NOT_ALLOWED},
      {SetVomrexProperty, "stream.%s.enabled", "not-added",
       [] { return vomrex_variant_dict_alloc(); }, VOMREX_ERR_NOT_FOUND},
      {SetVomrexProperty, "device.mic.%s.start", "Headset.Mic",
       [] { return vomrex_variant_int32_alloc(1); }, VOMREX_ERR_TYPE_MISMATCH},
      {SetVomrexProperty, "no.such.%s", "x",
       [] { return vomrex_variant_bool_alloc(1); }, VOMREX_ERR_UNKNOWN_PATH},
      {SetVomrexProperty, "stream.%d", "x",
       [] { return vomrex_variant_bool_alloc(1); },
       VOMREX_ERR_INVALID_ARGUMENT},
      {SetVomrexProperty, "device.mic.%s.start", "x",
       [] { return static_cast<vomrex_variant_t*>(nullptr); },
       VOMREX_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    vomrex_data value(c.value());
    const int64_t after_call = live() - (value.empty() ? 0 : 1);
    // The call consumes its holder: none of these keeps a value, so it is
    // gone when the call returns, whatever the result.
    EXPECT_EQ(c.call(c.format, c.arg, std::move(value)), c.result);
    EXPECT_EQ(live(), after_call);
  }
  EXPECT_TRUE(GetVomrexPropertyFormatted("stream.%d", "x").empty());
  EXPECT_TRUE(GetVomrexPropertyFormatted("device.mic.%s.start", "x").empty());
}

}  // namespace
}  // namespace vomrex

/*
 * Pins the codec's byte format and its failure behaviour with GoogleTest, first on the stream
 * itself and then on the message packages built on it. Inputs are spelled out as literal bytes,
 * written by a second stream, or both, and are loaded into a fresh stream for reading. Checks
 * cover the status, the value left in the destination and, where it matters, the error text and
 * read position. The head byte can be read straight from the literals: the tag is in the high four
 * bits and the type in the low four, so 0x41 is tag 4, TypeShort. A high half of 15 means that the
 * tag follows in a byte of its own, as in 0xF0 0x14 for tag 20.
 */
#include "vinsora_sdk/codec/tlv.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vinsora_sdk/codec/packages.h"

namespace vinsora {
namespace {

// Takes ints so that values above 127 and character literals can share one list without narrowing
// errors. Bytes are pushed one at a time, so zeros inside the input survive.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes)
    out.push_back(static_cast<char>(b));
  return out;
}

// The stream keeps 31 characters of a message.
std::string Cut(const char* message) {
  // Lets a test quote a message whole although last_error_ holds 32 bytes, NUL included. What lies
  // past the cut takes no part in the comparison: "require field not exist, tag: 20" is compared
  // only up to "tag: 2".
  return std::string(message).substr(0, 31);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  // Two digits, a space and the terminating NUL fill the four bytes exactly.
  char two[4];
  // The unsigned type matters: a negative char would be widened with its sign, print as FFFFFFFF
  // and be cut to "FFF".
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof(two), "%02X ", c);
    out += two;
  }
  return out;
}

// A message of one 32-bit field, to read structs back.
struct OneInt : TlvStruct {
  // The field is read as required, so a struct lacking tag 0 fails instead of keeping the old
  // value. A value of 9 travels as 00 09, and 0 as the single byte 0C.
  OneInt() : TlvStruct("test.OneInt") {}
  int Write(TlvStream& s) const override { return s.WriteInt32(value, 0); }
  int Read(TlvStream& s) override { return s.ReadInt32(&value, 0, true); }
  int32_t value = 0;
};

// The callables are std::function because some of the lambdas capture test locals by reference;
// those locals have to outlive the table of cases.
struct EncodeCase {
  const char* name;
  std::function<int(TlvStream&)> write;
  std::string expected;
  // Reads the field back and says whether it is the value written.
  std::function<bool(TlvStream&)> read_back;
};

TEST(TlvCodecTest, EncodesTheByteExamplesAndReadsThemBack) {
  // 255 is the largest length that fits the short form's single length byte; 256 is the first to
  // need the long form with its four-byte length.
  const std::string s255(255, 'x');
  const std::string s256(256, 'y');
  TlvMap kv("string", "string");
  kv.Add("k", "v");
  const TlvMap empty_map("string", "string");
  const std::vector<EncodeCase> cases = {
      {"zero as int64 tag 0", [](TlvStream& s) { return s.WriteInt64(0, 0); },
       Bytes({0x0C}),
       [](TlvStream& s) {
         // Starts away from zero, so a reader that reports success without storing anything is
         // caught.
         int64_t v = 7;
         return s.ReadInt64(&v, 0, true) == 0 && v == 0;
       }},
      {"zero as char tag 20", [](TlvStream& s) { return s.WriteChar(0, 20); },
       Bytes({0xFC, 0x14}),
       [](TlvStream& s) {
         int8_t v = 7;
         return s.ReadChar(&v, 20, true) == 0 && v == 0;
       }},
      {"300 as int32 tag 4", [](TlvStream& s) { return s.WriteInt32(300, 4); },
       Bytes({0x41, 0x01, 0x2C}),
       [](TlvStream& s) {
         int32_t v = 0;
         return s.ReadInt32(&v, 4, true) == 0 && v == 300;
       }},
      {"-1 as int64 tag 2", [](TlvStream& s) { return s.WriteInt64(-1, 2); },
       Bytes({0x20, 0xFF}),
       [](TlvStream& s) {
         // The single byte 0xFF has to be sign-extended to 64 bits; read as unsigned it would give
         // 255.
         int64_t v = 0;
         return s.ReadInt64(&v, 2, true) == 0 && v == -1;
       }},
      {"5 tag 20", [](TlvStream& s) { return s.WriteInt32(5, 20); },
       Bytes({0xF0, 0x14, 0x05}),
       [](TlvStream& s) {
         int32_t v = 0;
         return s.ReadInt32(&v, 20, true) == 0 && v == 5;
       }},
      {"int64 beyond 32 bits",
       [](TlvStream& s) { return s.WriteInt64(0x100000000LL, 1); },
       Bytes({0x13, 0, 0, 0, 1, 0, 0, 0, 0}),
       [](TlvStream& s) {
         int64_t v = 0;
         return s.ReadInt64(&v, 1, true) == 0 && v == 0x100000000LL;
       }},
      {"int32 beyond 16 bits",
       [](TlvStream& s) { return s.WriteInt32(-70000, 1); },
       Bytes({0x12, 0xFF, 0xFE, 0xEE, 0x90}),
       [](TlvStream& s) {
         // -70000 is below the 16-bit minimum of -32768, so it takes four bytes, most significant
         // first: 0xFFFEEE90.
         int32_t v = 0;
         return s.ReadInt32(&v, 1, true) == 0 && v == -70000;
       }},
      {"string abc tag 3", [](TlvStream& s) { return s.WriteString("abc", 3); },
       Bytes({0x36, 0x03, 0x61, 0x62, 0x63}),
       [](TlvStream& s) {
         TlvBuffer b;
         return s.ReadString(&b, 3, true) == 0 && b.view() == "abc";
       }},
      {"string of 255 short form",
       [&](TlvStream& s) { return s.WriteString(s255, 0); },
       Bytes({0x06, 0xFF}) + s255,
       [&](TlvStream& s) {
         TlvBuffer b;
         return s.ReadString(&b, 0, true) == 0 && b.view() == s255;
       }},
      {"string of 256 long form",
       [&](TlvStream& s) { return s.WriteString(s256, 0); },
       Bytes({0x07, 0x00, 0x00, 0x01, 0x00}) + s256,
       [&](TlvStream& s) {
         TlvBuffer b;
         return s.ReadString(&b, 0, true) == 0 && b.view() == s256;
       }},
      {"map k to v tag 5",
       [&](TlvStream& s) { return s.WriteStringMap(kv, 5); },
       Bytes({0x58, 0x00, 0x01, 0x06, 0x01, 0x6B, 0x16, 0x01, 0x76}),
       [](TlvStream& s) {
         // The bytes read as 58 for the map head at tag 5, 00 01 for a count of one, 06 01 6B for
         // the key as a string at tag 0, and 16 01 76 for the value as a string at tag 1.
         TlvMap m("string", "string");
         std::string_view v;
         return s.ReadStringMap(&m, 5, true) == 0 && m.Size() == 1 &&
                m.Find("k", &v) == 0 && v == "v";
       }},
      {"empty map tag 6",
       [&](TlvStream& s) { return s.WriteStringMap(empty_map, 6); },
       Bytes({0x68, 0x0C}),
       [](TlvStream& s) {
         TlvMap m("string", "string");
         return s.ReadStringMap(&m, 6, true) == 0 && m.Size() == 0;
       }},
      {"simple list 01 02 tag 1",
       [](TlvStream& s) { return s.WriteBytes("\x01\x02", 2, 1); },
       Bytes({0x1D, 0x00, 0x00, 0x02, 0x01, 0x02}),
       [](TlvStream& s) {
         // After the head 1D comes an inner head 00 (TypeChar, tag 0), then the length as an
         // ordinary integer field, 00 02, then the raw bytes.
         TlvBuffer b;
         return s.ReadBytes(&b, 1, true) == 0 && b.view() == "\x01\x02";
       }},
      {"empty simple list tag 6",
       [](TlvStream& s) { return s.WriteBytes("", 0, 6); },
       Bytes({0x6D, 0x00, 0x0C}),
       [](TlvStream& s) {
         TlvBuffer b;
         // A list that is present but empty must replace the old content with nothing, unlike an
         // absent optional field, which leaves it alone.
         b.Assign("old", 3);
         return s.ReadBytes(&b, 6, true) == 0 && b.length() == 0;
       }},
      {"struct tag 0",
       [](TlvStream& s) {
         OneInt m;
         m.value = 9;
         return s.WriteStruct(m, 0);
       },
       Bytes({0x0A, 0x00, 0x09, 0x0B}),
       [](TlvStream& s) {
         // The value 9 sits between the begin marker 0A and the end marker 0B; the end marker
         // counts towards the position checked below.
         OneInt m;
         return s.ReadStruct(&m, 0, true) == 0 && m.value == 9;
       }},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TlvStream out;
    ASSERT_EQ(c.write(out), 0);
    EXPECT_EQ(Hex(out.bytes()), Hex(c.expected));
    TlvStream in;
    // Reads the literal bytes and not the writer's output, so a mistake shared by writer and
    // reader cannot cancel itself out.
    ASSERT_EQ(in.Load(c.expected), 0);
    EXPECT_TRUE(c.read_back(in)) << in.last_error();
    // The reader must consume the field to its last byte; stopping early would make the next seek
    // start in the middle of a value.
    EXPECT_EQ(in.position(), c.expected.size());
  }
}

TEST(TlvCodecTest, ReadsNarrowedIntegersAtTheirDeclaredWidth) {
  struct Case {
    std::string bytes;
    int status;
    int16_t value;
  };
  const Case cases[] = {
      {Bytes({0x10, 0x05}), 0, 5},          // TypeChar
      {Bytes({0x11, 0x01, 0x2C}), 0, 300},  // TypeShort
      {Bytes({0x1C}), 0, 0},                // TypeZero
      {Bytes({0x12, 0, 1, 0, 0}), -3, 42},  // TypeInt32 into a short
  };
  for (const Case& c : cases) {
    TlvStream s;
    s.Load(c.bytes);
    // A marker that must survive the refused read in the last case; the narrower forms and
    // TypeZero overwrite it.
    int16_t value = 42;
    EXPECT_EQ(s.ReadShort(&value, 1, true), c.status) << Hex(c.bytes);
    EXPECT_EQ(value, c.value);
    if (c.status != 0) {
      EXPECT_EQ(s.last_error(),
                Cut("read 'Short' type mismatch, tag: 1, get type: 2."));
    }
  }
}

TEST(TlvCodecTest, ReadsBooleansAsZeroOrOne) {
  struct Case {
    std::string bytes;
    int32_t before;
    int status;
    int32_t after;
  };
  const Case cases[] = {
      {Bytes({0x10, 0x05}), 0, 0, 1},
      {Bytes({0x1C}), 1, 0, 0},
      // Absent: the old value's truth, as 0 or 1.
      {Bytes({0x20, 0x01}), 7, 0, 1},
      {Bytes({0x20, 0x01}), 0, 0, 0},
      // A mismatch still leaves 0 or 1 behind.
      {Bytes({0x11, 0x01, 0x00}), -4, -3, 1},
  };
  for (const Case& c : cases) {
    TlvStream s;
    s.Load(c.bytes);
    int32_t value = c.before;
    // The field is optional here, yet the two-byte form in the last case still gives -3: optional
    // excuses a missing field, not one of the wrong type.
    EXPECT_EQ(s.ReadBool(&value, 1, false), c.status) << Hex(c.bytes);
    EXPECT_EQ(value, c.after) << Hex(c.bytes);
  }
}

TEST(TlvCodecTest, SeeksPastLowerTagsAndStopsOnAHigherOne) {
  TlvStream w;
  w.WriteInt32(1, 1);
  w.WriteString("two", 2);
  w.WriteInt32(4, 4);
  TlvStream s;
  s.Load(w.bytes());
  int32_t value = 77;
  // Tag 3 is absent: optional reads leave the value, required ones fail.
  EXPECT_EQ(s.ReadInt32(&value, 3, false), 0);
  EXPECT_EQ(value, 77);
  // The seek leaves its text behind even though the read returned kTlvOk, so callers must judge by
  // the status and not by last_error().
  EXPECT_STREQ(s.last_error(), "tag 4 not found");
  EXPECT_EQ(s.ReadInt32(&value, 3, true), -3);
  EXPECT_STREQ(s.last_error(), "require field not exist, tag: 3");
  // Works only because both failed seeks for tag 3 stopped in front of the head of tag 4 without
  // consuming it.
  EXPECT_EQ(s.ReadInt32(&value, 4, true), 0);
  EXPECT_EQ(value, 4);
}

TEST(TlvCodecTest, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string bytes;
    std::function<int(TlvStream&)> read;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"two-byte head cut off, required", Bytes({0xF0}),
       [](TlvStream& s) {
         int32_t v;
         return s.ReadInt32(&v, 20, true);
       },
       -3, "require field not exist, tag: 20"},
      {"two-byte head cut off, optional", Bytes({0xF0}),
       [](TlvStream& s) {
         int32_t v = 3;
         const int status = s.ReadInt32(&v, 20, false);
         // Folds the untouched destination into the one status the table compares: -99 is none of
         // the codec's statuses, so a changed value shows up as a mismatch.
         return status == 0 && v == 3 ? 0 : -99;
       },
       0, "buffer overflow when peekBuf, over 1."},
      {"map count -1", Bytes({0x08, 0x00, 0xFF}),
       [](TlvStream& s) {
         TlvMap m("string", "string");
         return s.ReadStringMap(&m, 0, true);
       },
       -3, "invalid map, tag: 0, size: -1"},
      {"list count -1", Bytes({0x09, 0x00, 0xFF}),
       [](TlvStream& s) {
         TlvArray a("string");
         return s.ReadList(&a, 0, true);
       },
       -3, "invalid size, tag: 0, type: 9, size: -1"},
      {"type 14 while seeking, required", Bytes({0x0E, 0x00, 0x16, 0x00}),
       [](TlvStream& s) {
         // TlvType ends at 13, so the length of a type 14 value is unknown and the seek cannot
         // step over it to reach later fields.
         int32_t v;
         return s.ReadInt32(&v, 2, true);
       },
       -3, "require field not exist, tag: 2"},
      {"type 14 while seeking, optional", Bytes({0x0E, 0x00, 0x16, 0x00}),
       [](TlvStream& s) {
         int32_t v = 5;
         return s.ReadInt32(&v, 2, false) == 0 && v == 5 ? 0 : -99;
       },
       0, "skipField with invalid type, type value:14."},
      {"string longer than the input", Bytes({0x06, 0x05, 'a'}),
       [](TlvStream& s) {
         TlvBuffer b;
         return s.ReadString(&b, 0, true);
       },
       -3, "buffer overflow when peekBuf, over 3."},
      {"long string of 104,857,601", Bytes({0x07, 0x06, 0x40, 0x00, 0x01}),
       [](TlvStream& s) {
         // 0x06400001 is one above kTlvMaxStringSize. The expected text is the size error and not
         // the overflow one, so the bound has to be tested before the missing bytes are noticed.
         TlvBuffer b;
         return s.ReadString(&b, 0, true);
       },
       -3, "invalid string size, tag: 0, size: 104857601"},
      // A length near 2^32 must not wrap the end test around.
      {"skipped string of 0xFFFFFFFF",
       Bytes({0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x01}),
       [](TlvStream& s) {
         // The length ends at position 5, and 5 + 0xFFFFFFFF in 32 bits is 4, which would look
         // like a position inside the input.
         int8_t v;
         return s.ReadChar(&v, 1, true);
       },
       -3, "require field not exist, tag: 1"},
      {"simple list length 0x7FFFFFFF",
       Bytes({0x0D, 0x00, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 'a'}),
       [](TlvStream& s) {
         TlvBuffer b;
         return s.ReadBytes(&b, 0, true);
       },
       -3, "buffer overflow when peekBuf, over 8."},
      // A count far beyond the bytes left fails before anything is read.
      {"map count beyond the input",
       Bytes({0x08, 0x02, 0x7F, 0xFF, 0xFF, 0xFF}),
       [](TlvStream& s) {
         TlvMap m("string", "string");
         return s.ReadStringMap(&m, 0, true);
       },
       -3, "invalid map, tag: 0, size: 2147483647"},
      {"list count beyond the input",
       Bytes({0x09, 0x02, 0x7F, 0xFF, 0xFF, 0xFF}),
       [](TlvStream& s) {
         TlvArray a("string");
         return s.ReadList(&a, 0, true);
       },
       -3, "invalid size, tag: 0, type: 9, size: 2147483647"},
      {"struct without its end", Bytes({0x0A, 0x00, 0x01}),
       [](TlvStream& s) {
         OneInt m;
         return s.ReadStruct(&m, 0, true);
       },
       -3, "buffer overflow when peekBuf, over 3."},
      {"simple list with a wrong inner head", Bytes({0x0D, 0x02, 0x00}),
       [](TlvStream& s) {
         // The inner head 0x02 announces TypeInt32 where the elements of a simple list must be
         // TypeChar.
         TlvBuffer b;
         return s.ReadBytes(&b, 0, true);
       },
       -3, "type mismatch, tag: 0, type: 13, 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlvStream s;
    s.Load(c.bytes);
    EXPECT_EQ(c.read(s), c.status);
    // Checked for successful cases too, since an optional read can succeed and still leave an
    // error text.
    EXPECT_EQ(s.last_error(), Cut(c.error));
  }
}

TEST(TlvCodecTest, AHostileLengthNeverMovesTheReadPositionBack) {
  // Lengths near 2^32 after a long-form string head: position + length
  // would wrap around to a point before the length just read.
  for (uint32_t length = 0xFFFFFFFC; length != 0; ++length) {
    SCOPED_TRACE(length);
    const std::string bytes =
        Bytes({0x07, static_cast<int>(length >> 24),
               static_cast<int>((length >> 16) & 255),
               static_cast<int>((length >> 8) & 255),
               static_cast<int>(length & 255), 0x20, 0x05});
    // The loop runs for four lengths, 0xFFFFFFFC to 0xFFFFFFFF, and ends when the counter wraps to
    // 0. With the first, 5 + length would wrap to 1, back inside the length bytes.
    TlvStream s;
    s.Load(bytes);
    int8_t v = 0;
    EXPECT_EQ(s.ReadChar(&v, 2, true), -3);
    EXPECT_EQ(v, 0);
    // Five is the head byte plus the four length bytes. The field 20 05 behind them is well
    // formed, so v staying 0 shows that it was never reached.
    EXPECT_GE(s.position(), 5u);
  }
}

TEST(TlvCodecTest, DeeplyNestedListsAreRefusedNotRecursedThrough) {
  // A list of one list of one list ...: skipping it must end in a refusal.
  std::string bytes;
  for (int i = 0; i < 100000; ++i)
    bytes += Bytes({0x09, 0x00, 0x01});
  // The reader wants tag 1 while the outermost list has tag 0, so the whole nest must be skipped.
  // One call per level would go 100,000 deep; the skip methods carry a depth for this reason.
  TlvStream s;
  s.Load(bytes);
  int8_t v;
  EXPECT_EQ(s.ReadChar(&v, 1, true), -3);
}

TEST(TlvCodecTest, LongStringAtTheBoundIsAccepted) {
  std::string bytes = Bytes({0x07, 0x06, 0x40, 0x00, 0x00});
  bytes.append(kTlvMaxStringSize, 'z');
  TlvStream s;
  ASSERT_EQ(s.Load(bytes), 0);
  // The stream keeps its own copy in buffer_, so the source can go before the read. This asks for
  // 100 MiB to be given back before ReadString fills another buffer of that size.
  bytes.clear();
  bytes.shrink_to_fit();
  TlvBuffer b;
  ASSERT_EQ(s.ReadString(&b, 0, true), 0);
  EXPECT_EQ(b.length(), kTlvMaxStringSize);
  // Reading at index length() is allowed because TlvBuffer keeps one NUL after its content.
  EXPECT_EQ(b.data()[b.length()], '\0');
}

TEST(TlvCodecTest, ListElementsComeBackAsTheirEncodedFields) {
  TlvArray a("event.EventRecord");
  OneInt m;
  // The values encode to different sizes, so the offsets cannot be a fixed stride: 1 gives 0A 00
  // 01 0B, four bytes, while 1000 gives 0A 01 03 E8 0B, five.
  for (int32_t v : {1, 1000, -2}) {
    m.value = v;
    TlvStream element;
    // An element is stored as a complete field at tag 0, with its own head and end marker;
    // WriteList is handed these bytes ready-made.
    element.WriteStruct(m, 0);
    a.Append(element.bytes().data(),
             static_cast<uint32_t>(element.bytes().size()));
  }
  TlvStream w;
  ASSERT_EQ(w.WriteList(a, 4), 0);
  TlvStream r;
  r.Load(w.bytes());
  TlvArray back("event.EventRecord");
  ASSERT_EQ(r.ReadList(&back, 4, true), 0);
  ASSERT_EQ(back.count(), 3u);
  std::vector<int32_t> values;
  for (uint32_t i = 0; i < back.count(); ++i) {
    TlvStream one;
    // Each element decodes on its own in a fresh stream, because At() returns the whole field and
    // not just the value.
    one.Load(back.At(i));
    OneInt read;
    ASSERT_EQ(one.ReadStruct(&read, 0, true), 0);
    values.push_back(read.value);
  }
  EXPECT_EQ(values, (std::vector<int32_t>{1, 1000, -2}));
  // Index 3 is one past the last element and must give an empty view instead of reading beyond the
  // offsets.
  EXPECT_TRUE(back.At(3).empty());
}

TEST(TlvCodecTest, StructReaderStopsAtItsOwnEnd) {
  // A struct whose reader asks for a tag that only follows the struct.
  TlvStream w;
  OneInt inner;
  inner.value = 0;
  w.WriteStruct(inner, 0);
  w.WriteInt32(8, 1);
  TlvStream r;
  // The input is 0A 0C 0B 10 08. Tag 1 does exist, but only after the end marker 0B, so a seek
  // that ran past the marker would wrongly return 8.
  r.Load(w.bytes());
  struct WantsTagOne : TlvStruct {
    WantsTagOne() : TlvStruct("test.WantsTagOne") {}
    // Has to exist because Write is pure virtual; this test only reads.
    int Write(TlvStream&) const override { return -5; }
    int Read(TlvStream& s) override { return s.ReadInt32(&v, 1, true); }
    int32_t v = 0;
  } wants;
  EXPECT_EQ(r.ReadStruct(&wants, 0, true), -3);
}

TEST(TlvPackagesTest, EventRecordWritesAllElevenFields) {
  // Only tags 3, 5 and 7 are set here. The rest must still be written with their defaults: empty
  // strings as a head and a zero length, tag 4 as TypeZero, and tags 8 and 9 as 1.
  EventRecord e;
  e.eventCode.Assign("ev", 2);
  e.params.Add("MV1", "x");
  e.eventTime = 5;
  TlvStream s;
  ASSERT_EQ(e.Write(s), 0);
  const std::string expected =
      Bytes({0x06, 0x00, 0x16, 0x00, 0x26, 0x00, 0x36, 0x02, 'e',  'v',  0x4C,
             0x58, 0x00, 0x01, 0x06, 0x03, 'M',  'V',  '1',  0x16, 0x01, 'x',
             0x6D, 0x00, 0x0C, 0x70, 0x05, 0x80, 0x01, 0x90, 0x01, 0xA6, 0x00});
  EXPECT_EQ(Hex(s.bytes()), Hex(expected));
}

TEST(TlvPackagesTest, RequestPackageWritesPlatformCodeAndEmptyMap) {
  RequestPackage p;
  p.platformCode = 3;
  TlvStream s;
  ASSERT_EQ(p.Write(s), 0);
  const std::string bytes(s.bytes());
  EXPECT_EQ(Hex(bytes.substr(0, 2)), Hex(Bytes({0x00, 0x03})));
  // Looks for a run of three neighbours, an empty string at tag 5, an empty map at tag 6 and an
  // empty string at tag 7, so that the test does not depend on the fields before or after it.
  EXPECT_NE(bytes.find(Bytes({0x56, 0x00, 0x68, 0x0C, 0x76, 0x00})),
            std::string::npos);
}

TEST(TlvPackagesTest, ReadsTheAnswerPackages) {
  // SocketResponsePackage: tag 3 is optional, tag 2 required.
  TlvStream w;
  w.WriteInt32(0, 0);
  w.WriteStringMap(TlvMap("string", "string"), 1);
  w.WriteBytes("body", 4, 2);
  {
    TlvStream r;
    r.Load(w.bytes());
    SocketResponsePackage p;
    EXPECT_EQ(p.Read(r), 0);
    EXPECT_EQ(p.body.view(), "body");
  }
  {
    // The same message without tag 2, to show that the missing body alone turns success into -3.
    TlvStream without_body;
    without_body.WriteInt32(0, 0);
    without_body.WriteStringMap(TlvMap("string", "string"), 1);
    TlvStream r;
    r.Load(without_body.bytes());
    SocketResponsePackage p;
    EXPECT_EQ(p.Read(r), -3);
  }
  // ResponsePackage needs all four fields.
  for (int missing = 0; missing < 5; ++missing) {
    // Rounds 0 to 3 each leave out the field with that tag; round 4 leaves out none and is the
    // control that must succeed.
    TlvStream f;
    if (missing != 0)
      f.WriteInt32(-1, 0);
    if (missing != 1)
      f.WriteString("m", 1);
    if (missing != 2)
      f.WriteInt64(2, 2);
    if (missing != 3)
      f.WriteString("n", 3);
    TlvStream r;
    r.Load(f.bytes());
    ResponsePackage p;
    EXPECT_EQ(p.Read(r), missing == 4 ? 0 : -3) << missing;
    if (missing == 4) {
      EXPECT_EQ(p.result, -1);
    }
  }
}

// An envelope: 4 bytes of (any) length, tags 1 to 7, the payload map.
std::string Envelope(const TlvMap& data, uint32_t stated_length) {
  TlvStream payload;
  // Writes the map by hand because its values are simple lists, whereas WriteStringMap emits
  // strings. Each entry is a key at tag 0 followed by bytes at tag 1. The holder keeps only a
  // pointer, so the map must outlive it.
  struct Holder : TlvStruct {
    const TlvMap* map;
    explicit Holder(const TlvMap* m) : TlvStruct("x"), map(m) {}
    int Write(TlvStream& s) const override {
      int status = s.WriteHead(TypeMap, 0);
      // The first non-zero status is carried through the rest, and the loop condition stops at it
      // as well.
      status = status ? status : s.WriteInt32(map->Size(), 0);
      for (uint32_t i = 0; status == 0 && i < map->Size(); ++i) {
        status = s.WriteString(map->KeyAt(i), 0);
        status = status ? status
                        : s.WriteBytes(map->ValueAt(i).data(),
                                       map->ValueAt(i).size(), 1);
      }
      return status;
    }
    int Read(TlvStream&) override { return -5; }
  } holder(&data);
  // Called directly and not through WriteStruct, so the payload is a bare map field without struct
  // markers around it.
  holder.Write(payload);
  TlvStream s;
  // Tags 2 and 3 are left out, and the decode below is still expected to succeed.
  s.WriteShort(2, 1);
  s.WriteInt32(0, 4);
  s.WriteString("", 5);
  s.WriteString("", 6);
  s.WriteBytes(payload.buffer(), 7);
  const uint32_t n = stated_length;
  // The prefix is four bytes, most significant first: 12345 becomes 00 00 30 39.
  return Bytes({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 255),
                static_cast<int>((n >> 8) & 255), static_cast<int>(n & 255)}) +
         std::string(s.bytes());
}

TEST(TlvPackagesTest, DecodesTheResponseEnvelope) {
  TlvMap data("string", "map<string,list<char>>");
  // The value is itself an encoded struct holding a zero at tag 0. It contains no zero byte, which
  // would end the literal early when it is turned into a string_view.
  data.Add("detail", "\x0A\x0C\x0B");
  data.Add("other", "x");
  // A wrong length prefix is kept, not checked.
  const std::string bytes = Envelope(data, 12345);
  ResponseEnvelope e;
  ASSERT_EQ(e.Decode(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(e.length_prefix, 12345u);
  // Find hands out a view into the map's own storage, so it is good only while e.data stays
  // unchanged.
  std::string_view detail;
  ASSERT_EQ(e.data.Find("detail", &detail), 0);
  EXPECT_EQ(detail, "\x0A\x0C\x0B");
  EXPECT_EQ(e.data.Find("missing", &detail), -1);

  ResponseEnvelope short_one;
  // Three bytes cannot even hold the four-byte prefix.
  EXPECT_EQ(short_one.Decode("abc", 3), -3);
}

}  // namespace
}  // namespace vinsora

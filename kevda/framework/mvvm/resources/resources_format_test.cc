/*
 * Exercises the verify, index and item-read steps on two kinds of input: a JSON layout compiled
 * once to binary with the schema compiler, and buffers put together in memory with a
 * FlatBufferBuilder. Bytes pass through GetVerifiedResTable first; the table it returns feeds
 * IndexResourceEntries, and an entry's candidate items go to ReadResourceItem. The fixture's
 * compiled bytes are shared between its tests, so a test that damages them works on its own copy.
 * The index and item tests need shapes the shipped layout lacks, such as repeated ids or absent
 * tables, and build those themselves.
 */
#include "kevda/framework/mvvm/resources/resources_format.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "resources_generated.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda {
namespace {

using Bytes = std::vector<uint8_t>;

// The strings of the file the application ships: nine entries, each with a
// default value and an "en" value.
const char* const kDefaultTexts[] = {
    "确定", "取消", "第%1$d页，共%2$d页", "已选择%lu项", "重试", "复制", "分享",
    "删除", "更多"};
// Entry i of the layout pairs kDefaultTexts[i] with kEnglishTexts[i], so both arrays must keep the
// same length and order.
const char* const kEnglishTexts[] = {
    "OK",           "Cancel", "Page %1$d of %2$d",
    "%lu selected", "Retry",  "Copy",
    "Share",        "Delete", "More"};

// Escapes quotes and backslashes only, so a text with control characters would not give valid
// JSON. UTF-8 bytes pass through unchanged.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// The shipped layout as FlatBuffers JSON, made binary by the schema compiler.
std::string ShippedJson() {
  std::string entries;
  // The bound is the length of both text arrays and has to change together with them.
  for (int i = 0; i < 9; ++i) {
    if (i)
      entries += ",";
    // Entry 0's id table has no id field: it reads as 0.
    std::string entry_id =
        i == 0 ? "{}" : "{\"id\": " + std::to_string(i) + "}";
    // Entries with an odd index carry a comment and the others do not, so one file holds the
    // optional field both present and absent.
    std::string comment =
        i % 2 ? ", \"comment\": \"shown on the toolbar\"" : "";
    // The first candidate's config is an empty table, present but without a locale; the second
    // names "en". The layout test fetches them by position with Get(0) and Get(1), so their order
    // matters.
    entries +=
        "{\"entry_id\": " + entry_id + ", \"name\": \"text_" +
        std::to_string(i) +
        "\", \"config_values\": ["
        "{\"config\": {}, \"value\": {\"source\": {\"path_index\": 0, "
        "\"position\": "
        "{\"line\": " +
        std::to_string(10 + i) + "}}" + comment +
        ", \"item\": {\"str\": {\"value\": " + JsonString(kDefaultTexts[i]) +
        "}}}},"
        "{\"config\": {\"locale\": \"en\"}, \"value\": {\"source\": "
        "{\"path_index\": 1}, "
        "\"item\": {\"str\": {\"value\": " +
        JsonString(kEnglishTexts[i]) + "}}}}]}";
  }
  // Package 127 is 0x7F and the type id is 1, so entry 2 ends up under 0x7F010002. No source pool
  // is written, which lets the layout test see an absent field read as null.
  return "{\"packages\": [{\"package_id\": {\"id\": 127}, \"package_name\": "
         "\"com.example.app\", \"types\": [{\"type_id\": {\"id\": 1}, "
         "\"name\": \"string\", "
         "\"entries\": [" +
         entries +
         "]}]}], \"tool_fingerprints\": [{\"tool\": \"resource-compiler\", "
         "\"version\": \"2.19\"}]}";
}

// A file that cannot be opened gives an empty vector rather than an error; SetUpTestSuite checks
// for that.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
}

// Must be called after fbb.Finish. The bytes are copied because the builder's memory goes away
// with the builder, while callers return or keep the result.
Bytes Finished(flatbuffers::FlatBufferBuilder& fbb) {
  return Bytes(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Reads everything the system reads from a buffer that verified; the
// sanitizers catch a read outside it.
size_t ReadEverything(const res::ResTable* table) {
  // The sum has no meaning of its own: it gives each value read a use, and the callers ignore it.
  size_t seen = 0;
  for (const auto& [id, entry] : IndexResourceEntries(table)) {
    seen += id & 1;
    // Verification accepts an entry without its candidate list, so a null here is a normal outcome
    // and not a sign of a bad buffer.
    if (!entry->config_values())
      continue;
    for (const res::ResConfigValue* candidate : *entry->config_values()) {
      if (const res::ResConfig* config = candidate->config()) {
        if (config->locale())
          seen += config->locale()->size();
        seen += config->ui_mode_night() + config->density();
      }
      ResourceItemValue value;
      // Both levels can be absent: a missing value is caught here, and a missing item is passed on
      // as null, for which ReadResourceItem returns false.
      if (candidate->value() &&
          ReadResourceItem(candidate->value()->item(), &value))
        seen += value.text.size() + value.reference;
    }
  }
  return seen;
}

// Runs the schema compiler once for the whole suite instead of once per test. Tests treat
// *shipped_ as read-only, since a change would carry over into the next test.
class ResourcesFormatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    util::file::TempDirForTest temp;
    const std::string json = temp.Path("resources.json");
    // The stream is a temporary that closes at the end of this statement, so the JSON is fully on
    // disk before the compiler starts.
    std::ofstream(json) << ShippedJson();
    const std::string command = std::string(TAVELIN_FLATC) + " -b -o " +
                                temp.Path("") + " " + TAVELIN_RESOURCES_SCHEMA +
                                " " + json;
    ASSERT_EQ(system(command.c_str()), 0);
    // The compiler names its output after the input's base name, so resources.json becomes
    // resources.bin. The bytes are held in memory from here on and the tests never go back to the
    // directory.
    shipped_ = new Bytes(ReadAll(temp.Path("resources.bin")));
    ASSERT_FALSE(shipped_->empty());
  }
  static void TearDownTestSuite() {
    delete shipped_;
    shipped_ = nullptr;
  }

  // Owned by the suite: allocated in SetUpTestSuite, deleted in TearDownTestSuite.
  static Bytes* shipped_;
};

Bytes* ResourcesFormatTest::shipped_ = nullptr;

TEST_F(ResourcesFormatTest, ShippedLayoutIsIndexedByPackageTypeAndEntry) {
  const res::ResTable* table =
      GetVerifiedResTable(shipped_->data(), shipped_->size());
  ASSERT_NE(table, nullptr);
  auto index = IndexResourceEntries(table);
  ASSERT_EQ(index.size(), 9u);
  for (uint32_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    // The id is 127 << 24 | 1 << 16 | i. The check comes before the lookup below because
    // operator[] would insert a null pointer for a missing id. For i = 0 it also shows that an id
    // table without its id field counts as entry 0.
    ASSERT_TRUE(index.count(0x7F010000u + i));
    const res::ResEntry* entry = index[0x7F010000u + i];
    ASSERT_NE(entry->config_values(), nullptr);
    ASSERT_EQ(entry->config_values()->size(), 2u);
    const res::ResConfigValue* by_default = entry->config_values()->Get(0);
    const res::ResConfigValue* english = entry->config_values()->Get(1);
    ASSERT_NE(by_default->config(), nullptr);
    // The default candidate is told apart by its missing locale, not by a missing config; the
    // absent scalars next to it read as 0.
    EXPECT_EQ(by_default->config()->locale(), nullptr);
    EXPECT_EQ(by_default->config()->ui_mode_night(), 0);
    EXPECT_EQ(by_default->config()->density(), 0u);
    ASSERT_NE(english->config()->locale(), nullptr);
    EXPECT_EQ(english->config()->locale()->str(), "en");

    ResourceItemValue value;
    ASSERT_TRUE(ReadResourceItem(by_default->value()->item(), &value));
    EXPECT_EQ(value.kind, ResourceItemValue::kString);
    EXPECT_EQ(value.text, kDefaultTexts[i]);
    ASSERT_TRUE(ReadResourceItem(english->value()->item(), &value));
    EXPECT_EQ(value.text, kEnglishTexts[i]);  // conversions kept as written
  }
  EXPECT_EQ(table->tool_fingerprints()->size(), 1u);
  EXPECT_EQ(table->source_pool(), nullptr);
}

// Each case copies the good bytes and breaks one thing, so a refusal can be put down to that
// change alone.
TEST_F(ResourcesFormatTest, DamagedBuffersAreRefusedWhole) {
  // Goes through memcpy so any byte position can be written. The value is stored in host order,
  // which matches the little-endian FlatBuffers layout on a little-endian host.
  auto put32 = [](Bytes& bytes, size_t at, uint32_t v) {
    std::memcpy(&bytes[at], &v, 4);
  };
  auto get32 = [](const Bytes& bytes, size_t at) {
    uint32_t v;
    std::memcpy(&v, &bytes[at], 4);
    return v;
  };
  const Bytes& good = *shipped_;
  // The buffer's first four bytes hold the root table's offset from the start, so this value is
  // also the table's position.
  const uint32_t root = get32(good, 0);

  struct Damage {
    const char* name;
    Bytes bytes;
  };
  std::vector<Damage> damages;
  {
    Bytes b = good;
    put32(b, 0, static_cast<uint32_t>(b.size() + 4));
    damages.push_back({"root offset past the end", b});
  }
  {
    Bytes b = good;
    // With offset zero the root table would lie on top of the offset itself.
    put32(b, 0, 0);
    damages.push_back({"root offset zero", b});
  }
  {
    Bytes b = good;
    // Only the top bit is set, which makes the offset negative when read as a signed 32-bit
    // number.
    put32(b, 0, 0x80000000u);
    damages.push_back({"negative root offset", b});
  }
  {
    // The root table's field-offset table moved to the very end.
    Bytes b = good;
    // A table starts with a signed distance that is subtracted from its own position to find its
    // field-offset table. Storing root - size gives root - (root - size) = size: with root 16 and
    // size 1000 the stored value is -984 and the result is 1000, the first byte past the end.
    put32(b, root,
          static_cast<uint32_t>(static_cast<int32_t>(root) -
                                static_cast<int32_t>(b.size())));
    damages.push_back({"field-offset table past the end", b});
  }
  {
    // A string whose terminating zero is overwritten.
    Bytes b = good;
    const std::string needle = "resource-compiler";
    auto at = std::search(b.begin(), b.end(), needle.begin(), needle.end());
    ASSERT_NE(at, b.end());
    // FlatBuffers strings end in a zero that their length does not count, so the byte right after
    // the text is that zero.
    at[needle.size()] = 'x';
    damages.push_back({"string without its zero", b});
  }
  {
    // A string length that runs past the end.
    Bytes b = good;
    const std::string needle = "com.example.app";
    auto at = std::search(b.begin(), b.end(), needle.begin(), needle.end());
    ASSERT_NE(at, b.end());
    // A string's length sits in the four bytes just before its characters. 0x00FFFFFF is
    // 16,777,215, far more than this small file holds.
    put32(b, static_cast<size_t>(at - b.begin()) - 4, 0x00FFFFFFu);
    damages.push_back({"string length past the end", b});
  }
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(GetVerifiedResTable(d.bytes.data(), d.bytes.size()), nullptr);
  }

  // Every cut of the file is refused.
  for (size_t length = 0; length < good.size(); ++length) {
    // Lengths run from 0 to size - 1, so the intact file is never among the cuts. At length 0 the
    // vector is empty and its data pointer may be null.
    Bytes cut(good.begin(), good.begin() + length);
    ASSERT_EQ(GetVerifiedResTable(cut.data(), cut.size()), nullptr)
        << "length " << length;
  }

  // A misaligned start, a null or an empty buffer.
  Bytes shifted(good.size() + 1);
  // The content is identical to the good file and only starts one byte later, which leaves
  // alignment as the sole reason for a refusal.
  std::memcpy(shifted.data() + 1, good.data(), good.size());
  EXPECT_EQ(GetVerifiedResTable(shifted.data() + 1, good.size()), nullptr);
  // The null pointer comes with a plausible size and the zero size with a valid pointer, so each
  // condition is tested without the other.
  EXPECT_EQ(GetVerifiedResTable(nullptr, 16), nullptr);
  EXPECT_EQ(GetVerifiedResTable(good.data(), 0), nullptr);
}

// Either outcome passes: a changed character in a text still verifies, while a changed offset may
// not. What must hold is that a buffer which verifies can be read in full without leaving its
// bounds.
TEST_F(ResourcesFormatTest, AnyChangedByteIsRefusedOrReadsSafely) {
  for (size_t at = 0; at < shipped_->size(); ++at) {
    // The patterns flip all bits, the top bit and the lowest bit of a byte; in an offset or length
    // these give large jumps, a changed sign and off-by-one values.
    for (uint8_t pattern : {uint8_t{0xFF}, uint8_t{0x80}, uint8_t{0x01}}) {
      // A fresh copy each time, so changes do not add up.
      Bytes b = *shipped_;
      b[at] ^= pattern;
      if (const res::ResTable* table = GetVerifiedResTable(b.data(), b.size()))
        ReadEverything(table);
    }
  }
}

// Builds a buffer with the given packages, each a list of (type id, entry
// ids) with every entry holding one string "<package>.<type>.<entry>".
struct TypeSpec {
  // When false, the type gets no id table and is indexed as type 0; type_id then only shows up in
  // the generated text.
  bool has_type_id;
  uint32_t type_id;
  const char* name;
  // Signed and 64 bits wide so that -1 cannot collide with a 32-bit entry id.
  std::vector<int64_t> entry_ids;  // -1: no id table
};
struct PackageSpec {
  uint32_t package_id;
  std::vector<TypeSpec> types;
};

// Works from the inside out, because a FlatBufferBuilder cannot start a string, vector or table
// while another is still open: children are finished first and parents take their offsets. A null
// identifier leaves the buffer without one.
Bytes BuildTable(const std::vector<PackageSpec>& packages,
                 const char* identifier = nullptr) {
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<flatbuffers::Offset<res::ResPackage>> package_offsets;
  for (const PackageSpec& p : packages) {
    std::vector<flatbuffers::Offset<res::ResType>> types;
    for (const TypeSpec& t : p.types) {
      std::vector<flatbuffers::Offset<res::ResEntry>> entries;
      for (int64_t e : t.entry_ids) {
        std::string text = std::to_string(p.package_id) + "." +
                           std::to_string(t.type_id) + "." + std::to_string(e);
        auto item = res::CreateResItem(
            fbb, 0, res::CreateResString(fbb, fbb.CreateString(text)));
        auto value = res::CreateResValue(fbb, 0, 0, false, item);
        std::vector<flatbuffers::Offset<res::ResConfigValue>> candidates = {
            res::CreateResConfigValue(fbb, 0, value)};
        // An offset of 0 leaves the field out of the table. The text still shows the -1, so such
        // an entry in type 0 of package 127 reads "127.0.-1".
        auto entry_id =
            e < 0 ? 0 : res::CreateResEntryId(fbb, static_cast<uint32_t>(e));
        entries.push_back(res::CreateResEntry(fbb, entry_id, 0, 0, 0, 0,
                                              fbb.CreateVector(candidates)));
      }
      auto type_id = t.has_type_id ? res::CreateResTypeId(fbb, t.type_id) : 0;
      types.push_back(res::CreateResType(fbb, type_id, fbb.CreateString(t.name),
                                         fbb.CreateVector(entries)));
    }
    package_offsets.push_back(
        res::CreateResPackage(fbb, res::CreateResPackageId(fbb, p.package_id),
                              0, fbb.CreateVector(types)));
  }
  fbb.Finish(res::CreateResTable(fbb, 0, fbb.CreateVector(package_offsets)),
             identifier);
  return Finished(fbb);
}

// A null entry, which index[...] yields for an unknown id, gives empty text. Only the first
// candidate is read, and it must have a value, as BuildTable always writes. The result is a copy
// and does not depend on the buffer.
std::string TextOf(const res::ResEntry* entry) {
  ResourceItemValue value;
  if (!entry || !ReadResourceItem(
                    entry->config_values()->Get(0)->value()->item(), &value))
    return "";
  return std::string(value.text);
}

TEST(ResourcesIndexTest, OnlyTheFirstPackageCountsAndEveryTypeIsIndexed) {
  Bytes bytes = BuildTable({{0x7F,
                             {{true, 1, "string", {0, 1}},
                              {true, 2, "drawable", {1}},
                              {true, 1, "string", {1}},  // same id: replaces
                              {false, 0, "string", {-1}}}},
                            {0x01, {{true, 1, "string", {5}}}}},
                           "ABCD");  // bytes 4-7 may hold anything
  const res::ResTable* table = GetVerifiedResTable(bytes.data(), bytes.size());
  ASSERT_NE(table, nullptr);
  auto index = IndexResourceEntries(table);
  // The first package holds five entries, but two of them share 0x7F010001, which leaves four ids.
  // The size is checked before the lookups below, since operator[] adds an entry for a missing id.
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(TextOf(index[0x7F010000u]), "127.1.0");
  EXPECT_EQ(TextOf(index[0x7F010001u]), "127.1.1");
  EXPECT_EQ(TextOf(index[0x7F020001u]), "127.2.1");
  EXPECT_EQ(TextOf(index[0x7F000000u]), "127.0.-1");  // no id tables: 0
  // 0x01010005 is the id the second package's entry would have. count is used because it does not
  // insert.
  EXPECT_EQ(index.count(0x01010005u), 0u);

  EXPECT_TRUE(IndexResourceEntries(nullptr).empty());
  // A table with an empty package list still verifies, so the index has to cope with there being
  // no first package.
  Bytes empty = BuildTable({});
  EXPECT_TRUE(
      IndexResourceEntries(GetVerifiedResTable(empty.data(), empty.size()))
          .empty());
}

TEST(ResourcesIndexTest, ResourceIdsWrapInThirtyTwoBits) {
  EXPECT_EQ(MakeResourceId(0x7F, 1, 7), 0x7F010007u);
  // (0x17F << 8) + 1 is 0x17F01; shifted by 16 it becomes 0x17F010000, whose ninth hex digit is
  // lost, so the result equals that of package 0x7F.
  EXPECT_EQ(MakeResourceId(0x17F, 1, 7), 0x7F010007u);
  // Parts are added, not masked, so an oversized one carries upwards: 0x7F00 + 0x101 = 0x8001
  // changes the package as well.
  EXPECT_EQ(MakeResourceId(0x7F, 0x101, 0), 0x80010000u);
  // Entry 0x10000 adds one to the type: 0x7F010000 + 0x10000 = 0x7F020000.
  EXPECT_EQ(MakeResourceId(0x7F, 1, 0x10000), 0x7F020000u);
}

// Writes all cases as candidates of a single entry, so one verified buffer serves them all and
// candidate i belongs to case i.
TEST(ResourcesItemTest, ValuesFollowTheirPrecedence) {
  flatbuffers::FlatBufferBuilder fbb;
  // These helpers write a new table at each call. As arguments they finish before CreateResItem
  // opens its own table, which the builder requires.
  auto file = [&] {
    return res::CreateResFileReference(fbb, fbb.CreateString("res/a.png"));
  };
  auto str = [&] { return res::CreateResString(fbb, fbb.CreateString("str")); };
  auto raw = [&] {
    return res::CreateResRawString(fbb, fbb.CreateString("raw"));
  };
  auto ref = [&](uint32_t id) { return res::CreateResReference(fbb, 0, id); };

  struct Case {
    const char* name;
    flatbuffers::Offset<res::ResItem> item;
    // When false, the kind, text and reference of the case are placeholders and are not compared.
    bool yields;
    ResourceItemValue::Kind kind;
    const char* text;
    uint32_t reference;
  };
  // CreateResItem takes reference, string, raw string, styled string and file in that order. The
  // reference comes first there but last in precedence, so the first three cases fill lower-ranked
  // slots too and would fail if the slot order were followed.
  std::vector<Case> cases = {
      {"file before string",
       res::CreateResItem(fbb, ref(9), str(), raw(), 0, file()), true,
       ResourceItemValue::kFile, "res/a.png", 0},
      {"string before raw", res::CreateResItem(fbb, ref(9), str(), raw()), true,
       ResourceItemValue::kString, "str", 0},
      {"raw before reference", res::CreateResItem(fbb, ref(9), 0, raw()), true,
       ResourceItemValue::kRawString, "raw", 0},
      {"reference", res::CreateResItem(fbb, ref(0x7F010003u)), true,
       ResourceItemValue::kReference, "", 0x7F010003u},
      {"reference without id",
       res::CreateResItem(fbb, res::CreateResReference(fbb)), true,
       ResourceItemValue::kReference, "", 0},
      {"string table without its text",
       res::CreateResItem(fbb, 0, res::CreateResString(fbb)), true,
       ResourceItemValue::kString, "", 0},
      {"styled string only",
       res::CreateResItem(
           fbb, 0, 0, 0,
           res::CreateResStyledString(fbb, fbb.CreateString("s"))),
       false, ResourceItemValue::kString, "", 0},
      {"primitive only",
       res::CreateResItem(fbb, 0, 0, 0, 0, 0, 0, res::CreateResPrimitive(fbb)),
       false, ResourceItemValue::kString, "", 0},
      {"empty item", res::CreateResItem(fbb), false, ResourceItemValue::kString,
       "", 0},
  };
  std::vector<flatbuffers::Offset<res::ResConfigValue>> values;
  for (const Case& c : cases)
    values.push_back(res::CreateResConfigValue(
        fbb, 0, res::CreateResValue(fbb, 0, 0, false, c.item)));
  auto entry =
      res::CreateResEntry(fbb, 0, 0, 0, 0, 0, fbb.CreateVector(values));
  std::vector<flatbuffers::Offset<res::ResEntry>> entries = {entry};
  std::vector<flatbuffers::Offset<res::ResType>> types = {
      res::CreateResType(fbb, 0, 0, fbb.CreateVector(entries))};
  std::vector<flatbuffers::Offset<res::ResPackage>> packages = {
      res::CreateResPackage(fbb, 0, 0, fbb.CreateVector(types))};
  fbb.Finish(res::CreateResTable(fbb, 0, fbb.CreateVector(packages)));
  Bytes bytes = Finished(fbb);

  const res::ResTable* table = GetVerifiedResTable(bytes.data(), bytes.size());
  ASSERT_NE(table, nullptr);
  // No package, type or entry id was written, so the entry is indexed under 0. at() throws if it
  // is missing instead of inserting a null pointer.
  const res::ResEntry* read = IndexResourceEntries(table).at(0);
  ASSERT_EQ(read->config_values()->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ResourceItemValue value;
    const res::ResItem* item = read->config_values()->Get(i)->value()->item();
    ASSERT_EQ(ReadResourceItem(item, &value), c.yields);
    if (c.yields) {
      EXPECT_EQ(value.kind, c.kind);
      EXPECT_EQ(value.text, c.text);
      EXPECT_EQ(value.reference, c.reference);
    }
  }
  ResourceItemValue value;
  EXPECT_FALSE(ReadResourceItem(nullptr, &value));
}

TEST(ResourcesVerifyTest, MoreThanAMillionTablesAreRefused) {
  auto build = [](size_t entries) {
    // Every element names the same entry: the verifier counts a table at
    // each visit, and a million of them built one by one cost the case
    // most of its time under the sanitizers.
    flatbuffers::FlatBufferBuilder fbb(entries * 4 + 1024);
    // CreateResEntry runs once and its offset is copied into every element, so the buffer grows by
    // four bytes per element, not by a table.
    const std::vector<flatbuffers::Offset<res::ResEntry>> offsets(
        entries, res::CreateResEntry(fbb));
    std::vector<flatbuffers::Offset<res::ResType>> types = {
        res::CreateResType(fbb, 0, 0, fbb.CreateVector(offsets))};
    std::vector<flatbuffers::Offset<res::ResPackage>> packages = {
        res::CreateResPackage(fbb, 0, 0, fbb.CreateVector(types))};
    fbb.Finish(res::CreateResTable(fbb, 0, fbb.CreateVector(packages)));
    return Finished(fbb);
  };
  // Root, package and type are three tables of their own.
  Bytes at_limit = build(1000000 - 3);
  // 999,997 entries plus the root, package and type make exactly 1,000,000 tables: the limit
  // itself is still accepted.
  EXPECT_NE(GetVerifiedResTable(at_limit.data(), at_limit.size()), nullptr);
  // One entry more makes 1,000,001 tables, the smallest count that is refused.
  Bytes over = build(1000000 - 2);
  EXPECT_EQ(GetVerifiedResTable(over.data(), over.size()), nullptr);
}

}  // namespace
}  // namespace kevda

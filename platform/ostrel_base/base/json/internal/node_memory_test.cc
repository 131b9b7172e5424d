// The parts of a read document share one arena: these cases take parts out
// of documents, free them in every order and on several threads, and change
// them afterwards. The sanitizers tell a part freed twice, used after its
// arena went, or an arena never freed.

#include "base/json/internal/node_memory.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/variant/variant.h"

namespace base::json::internal {
namespace {

using variant::Variant;

// Strings long enough to live outside a string object, short keys and long
// ones, nested containers and a repeated key.
std::string Document(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    if (i > 0)
      text += ",";
    const std::string n = std::to_string(i);
    text +=
        "\"k" + n + "\":{\"text\":\"a string longer than a string object " + n +
        "\",\"list\":[" + n + ",\"" + n +
        "\",{\"deep\":[true,null,1.5]}],\"a key longer than sixteen bytes " +
        n + "\":\"v\"}";
  }
  text += ",\"k0\":\"replaced\"}";
  return text;
}

JsonValue ReadJson(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text, text.size()), kJsonParseOk);
  return value;
}

Variant ReadVariant(const std::string& text) {
  Variant value;
  EXPECT_TRUE(JsonStrToVariant(std::string_view(text), value));
  return value;
}

TEST(NodeMemoryTest, PartsOutliveTheirDocument) {
  const std::string text = Document(8);
  JsonValue json_part;
  Variant variant_part;
  std::string json_text;
  {
    JsonValue json = ReadJson(text);
    Variant variant = ReadVariant(text);
    json_part = json["k3"];  // a copy
    json_text = json["k5"].ToCompactString();
    variant_part = std::move(variant["k5"]);
    // The rest of both documents goes here.
    json = JsonValue();
    variant.Reset();
  }
  EXPECT_EQ(json_part["text"].AsString(),
            "a string longer than a string object 3");
  EXPECT_EQ(VariantToJsonStr(variant_part), json_text);
  EXPECT_EQ(variant_part.GetString("text"),
            "a string longer than a string object 5");
}

TEST(NodeMemoryTest, ReadValuesChangeLikeBuiltOnes) {
  const std::string text = Document(3);
  JsonValue json = ReadJson(text);
  Variant variant = ReadVariant(text);
  EXPECT_EQ(json["k0"].AsString(), "replaced");
  EXPECT_EQ(variant.GetString("k0"), "replaced");

  // Containers from the arena grow onto the heap; strings are replaced.
  for (int i = 0; i < 100; ++i) {
    json.SetJsonObject("added" + std::to_string(i), JsonValue(i));
    variant.Set("added" + std::to_string(i), Variant(i));
    variant["k1"]["list"].Add(Variant(std::string(40, 'x')));
  }
  json.SetJsonObject("k2", "now a string");
  variant["k2"] = Variant("now a string");
  variant["k1"]["text"] = Variant(std::string(100, 'y'));
  EXPECT_EQ(json.Size(), 103u);
  EXPECT_EQ(json["added99"].AsInteger(), 99);
  EXPECT_EQ(json["k2"].AsString(), "now a string");
  EXPECT_EQ(variant.AsMap().size(), 103u);
  EXPECT_EQ(variant["k1"]["list"].AsArray().size(), 103u);
  EXPECT_EQ(variant["k1"].GetString("text"), std::string(100, 'y'));

  // Copies of read values are independent of the document.
  JsonValue json_copy = json;
  Variant variant_copy = variant;
  json = JsonValue();
  variant.Reset();
  EXPECT_EQ(json_copy["k1"]["list"][2]["deep"][2].AsReal(), 1.5);
  EXPECT_EQ(variant_copy["k1"]["list"].AsArray().size(), 103u);
}

// Counts what it hands out and gets back, to tell whether a tree gives
// storage back to the resource it came from.
class CountingResource final : public std::pmr::memory_resource {
 public:
  int outstanding() const { return outstanding_; }

 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    ++outstanding_;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, size_t bytes, size_t alignment) override {
    --outstanding_;
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override {
    return this == &other;
  }

  int outstanding_ = 0;
};

// Freeing a tree gives each container's storage back to where it came
// from: the document's arena, the heap, or a resource of the caller's.
TEST(NodeMemoryTest, TreeOfMixedStorageIsFreed) {
  CountingResource resource;
  {
    Variant variant = ReadVariant(Document(4));
    // A container emptied keeps its storage.
    variant["k1"]["list"].AsArray().clear();
    variant["k2"]["list"].AsArray().shrink_to_fit();
    for (int i = 0; i < 20; ++i)
      variant["k3"]["list"].Add(Variant(std::string(30, 'z')));
    variant["k0"] = Variant(variant::kVariantTypeMap);
    variant["k0"]["a key longer than sixteen bytes"] = Variant(1);
    for (int round = 0; round < 3; ++round) {
      variant::VariantArray items(&resource);
      items.emplace_back(std::string(40, 'r'));
      items.emplace_back(Variant(variant::VariantArray(&resource)));
      items.back().Add(Variant(2));
      variant::VariantMap entries(&resource);
      entries.emplace_back("a key longer than sixteen bytes", Variant(3));
      entries.emplace_back("items", Variant(std::move(items)));
      // Moved in at the root, under a read container and under an empty
      // one.
      Variant foreign(std::move(entries));
      if (round == 0)
        variant.Set("foreign", std::move(foreign));
      else if (round == 1)
        variant["k1"]["list"].Add(std::move(foreign));
      else
        variant["k0"].Set("foreign", std::move(foreign));
    }
    EXPECT_GT(resource.outstanding(), 0);
    EXPECT_EQ(variant["k3"]["list"].AsArray().size(), 23u);
  }
  EXPECT_EQ(resource.outstanding(), 0);
}

// A read JsonValue container may be freed without a walk while it stays as
// read. Each document is freed as read, after its root changed, and as part
// of another tree; the sanitizers tell a part freed twice or never.
TEST(NodeMemoryTest, ChangedJsonDocumentsAreFreedWhole) {
  struct Case {
    const char* text;
    const char* path;  // a member of the root, then of that member
    const char* expected;
  };
  const Case cases[] = {
      // Short keys only: nothing under the root owns heap memory.
      {R"({"a":{"b":[1,"a string longer than a string object",{"c":null}]},)"
       R"("d":[[],{}],"e":"x"})",
       "a", R"({"b":[1,"a string longer than a string object",{"c":null}]})"},
      // A repeated key frees the value it replaces while reading.
      {R"({"a":{"b":{"x":[1,2,{"y":"gone"}]},"b":{"z":[3]}},"d":[{"b":1}],)"
       R"("e":{"f":{"g":[4]},"f":{"g":[5]}}})",
       "a", R"({"b":{"z":[3]}})"},
      // A key too long for the string object, deep down.
      {R"({"a":{"b":{"a key longer than sixteen bytes":[1,{"c":2}]}},"d":[]})",
       "a", R"({"b":{"a key longer than sixteen bytes":[1,{"c":2}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (int change = 0; change < 4; ++change) {
      JsonValue root = ReadJson(c.text);
      EXPECT_EQ(root[c.path].ToCompactString(), c.expected);
      JsonValue outer;
      switch (change) {
        case 0:  // freed as read
          break;
        case 1:  // a member replaced, one added
          root.SetJsonObject("d", JsonValue("replaced"));
          root.SetJsonObject("added", ReadJson(R"({"k":[1,2]})"));
          break;
        case 2:  // the root moved into another tree after a change
          root.SetJsonObject("e", JsonValue(7));
          outer.SetJsonObject("document", std::move(root));
          break;
        case 3: {  // an array root that grows
          JsonValue list = ReadJson(std::string("[") + c.text + ",[1]]");
          for (int i = 0; i < 10; ++i)
            list.AddaJsonObject(ReadJson(c.text));
          EXPECT_EQ(list.Size(), 12u);
          EXPECT_EQ(list[11][c.path].ToCompactString(), c.expected);
          outer.AddaJsonObject(std::move(list));
          break;
        }
      }
      EXPECT_EQ(root.IsObject(), change != 2);
      if (root.IsObject()) {
        EXPECT_EQ(root[c.path].ToCompactString(), c.expected);
      }
    }
  }
}

TEST(NodeMemoryTest, PartsFreedOnManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kParts = kThreads * 4;
  const std::string text = Document(kParts);
  for (int round = 0; round < 20; ++round) {
    Variant variant = ReadVariant(text);
    std::vector<Variant> parts(kParts);
    for (int i = 0; i < kParts; ++i)
      parts[i] = std::move(variant["k" + std::to_string(i)]);
    // Whole documents travel too; each thread replaces some of its members
    // before it drops the document.
    std::vector<JsonValue> documents(kThreads);
    for (JsonValue& document : documents)
      document = ReadJson(text);
    // The first document's root goes first or last, by round.
    if (round % 2 == 0)
      variant.Reset();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&parts, &documents, t] {
        for (int i = t; i < kParts; i += kThreads) {
          // k0 was replaced by a string.
          EXPECT_EQ(parts[i].GetString("text").empty(), i == 0);
          parts[i].Reset();
          documents[t].SetJsonObject("k" + std::to_string(i), JsonValue(i));
        }
        documents[t] = JsonValue();
      });
    }
    for (std::thread& thread : threads)
      thread.join();
  }
}

TEST(NodeMemoryTest, ReadingOnManyThreadsAtOnce) {
  const std::string text = Document(16);
  const std::string expected = ReadJson(text).ToCompactString();
  std::vector<std::thread> threads;
  std::vector<Variant> kept(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(ReadJson(text).ToCompactString(), expected);
        // Each thread keeps a part of its last document past its own end.
        kept[t] = ReadVariant(text)["k" + std::to_string(t + 1)];
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(kept[t].GetString("text"),
              "a string longer than a string object " + std::to_string(t + 1));
  }
}

}  // namespace
}  // namespace base::json::internal

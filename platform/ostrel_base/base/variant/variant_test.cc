/*
 * Checks the dynamic value through its public interface: which kind each constructor gives, what
 * getters return on a match or mismatch, and how writes, copies, moves and comparisons treat
 * nested values. Tables of named cases cover constructors and equality, and a fixture supplies one
 * map of mixed kinds for the getter tests. The later tests cover limits: very deep nesting,
 * concurrent reads, and trees whose parts came from an arena that ends before they do. Several of
 * them read a value after its source was changed, moved or freed, which would show storage shared
 * by mistake.
 */
#include "base/variant/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_convert.h"

namespace base::variant {
namespace {

TEST(VariantTest, ConstructorsPickTheExpectedKind) {
  int object = 0;
  // A typed null is needed to reach the const char* constructor; a plain nullptr picks the
  // nullptr_t overload, which has its own row.
  const char* null_text = nullptr;
  // Each row pairs a construction with the kind it must give. The name is printed on failure,
  // since the loop's line number alone would not tell which row broke.
  struct Case {
    const char* name;
    Variant value;
    VariantType type;
  } cases[] = {
      {"default", Variant(), kVariantTypeNull},
      {"nullptr", Variant(nullptr), kVariantTypeNull},
      {"null C string", Variant(null_text), kVariantTypeNull},
      {"bool", Variant(true), kVariantTypeBoolean},
      {"int", Variant(-5), kVariantTypeInt32},
      {"unsigned", Variant(5u), kVariantTypeUint32},
      {"int64_t", Variant(int64_t{-5}), kVariantTypeInt64},
      {"long long", Variant(-5LL), kVariantTypeInt64},
      {"uint64_t", Variant(uint64_t{5}), kVariantTypeUint64},
      {"size_t", Variant(size_t{5}), kVariantTypeUint64},
      {"short promotes", Variant(short{5}), kVariantTypeInt32},
      {"float promotes", Variant(1.5f), kVariantTypeDouble},
      {"double with flag", Variant(1.5, false), kVariantTypeDouble},
      // A literal must not decay to bool or to a pointer value.
      {"literal", Variant("text"), kVariantTypeString},
      {"std::string", Variant(std::string("text")), kVariantTypeString},
      {"string_view", Variant(std::string_view("text")), kVariantTypeString},
      {"object pointer", Variant(&object), kVariantTypePointer},
      {"const pointer", Variant(static_cast<const int*>(&object)),
       kVariantTypePointer},
      {"map kind", Variant(kVariantTypeMap), kVariantTypeMap},
      {"array kind", Variant(kVariantTypeArray), kVariantTypeArray},
      {"string kind", Variant(kVariantTypeString), kVariantTypeString},
      {"array", Variant(VariantArray{Variant(1)}), kVariantTypeArray},
      {"map", Variant(VariantMap{{"a", Variant(1)}}), kVariantTypeMap},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.GetType(), c.type) << c.name;
  }
  // VariantType is an unscoped enum and could promote to int, but the constructor taking it
  // exactly wins. Without that overload this would be the integer 7 and not an empty map.
  Variant assigned = kVariantTypeMap;
  EXPECT_TRUE(assigned.IsMap()) << "a kind assigned gives an empty container";
  EXPECT_TRUE(Variant(kVariantTypeMap).AsMap().empty());
}

TEST(VariantTest, StaysSmallAndMovesCheaply) {
  // The 8-byte union and the one-byte kind are padded to 16 bytes on 64-bit targets.
  EXPECT_LE(sizeof(Variant), 16u);
  // A growing std::vector moves its elements only if their move constructor cannot throw. Without
  // noexcept, each growth would deep-copy whole subtrees.
  static_assert(std::is_nothrow_move_constructible_v<Variant>);
  static_assert(std::is_nothrow_move_assignable_v<Variant>);

  Variant source(VariantArray{Variant("a"), Variant("b")});
  // The element's address is remembered so that the check after the move can tell a handed-over
  // array from a rebuilt one.
  const Variant* first = &source.AsArray()[0];
  Variant moved(std::move(source));
  EXPECT_TRUE(source.IsNull());
  EXPECT_EQ(&moved.AsArray()[0], first) << "a move keeps the elements";
}

// One map holding every kind, read with every getter.
class VariantGetterTest : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so no test sees another's writes. The 64-bit values
  // lie outside the 32-bit range on purpose, so that narrowing reads have bits to drop.
  void SetUp() override {
    record_.Set("text", "hello");
    record_.Set("empty_text", "");
    record_.Set("flag", true);
    record_.Set("int32", -7);
    record_.Set("int64", int64_t{-5000000000});
    record_.Set("uint64", std::numeric_limits<uint64_t>::max());
    record_.Set("real", 2.75);
    record_.Set("null", Variant());
    record_.Set("list", Variant(kVariantTypeArray));
    record_.Set("pointer", static_cast<const void*>(&pointee_));
  }
  // Its address is what the "pointer" entry holds, so it must live as long as record_.
  int pointee_ = 0;
  Variant record_;
};

TEST_F(VariantGetterTest, KeyedGettersReadTheirKindOrTheDefault) {
  const Variant& r = record_;
  EXPECT_EQ(r.GetString("text"), "hello");
  EXPECT_EQ(r.GetString("missing", "dflt"), "dflt");
  EXPECT_EQ(r.GetString("int32", "dflt"), "dflt") << "numbers are not text";
  EXPECT_STREQ(r.GetCStr("text"), "hello");
  EXPECT_STREQ(r.GetCStr("flag", "dflt"), "dflt");

  EXPECT_TRUE(r.GetBoolean("flag"));
  EXPECT_TRUE(r.GetBoolean("int32", true)) << "numbers are not booleans";
  EXPECT_FALSE(r.GetBoolean("missing"));

  EXPECT_EQ(r.GetInt32("int32"), -7);
  EXPECT_EQ(r.GetInteger("int32"), -7);
  // -5000000000 is -4294967296 - 705032704, so the narrowed read that follows gives -705032704.
  EXPECT_EQ(r.GetInteger("int64"), -5000000000);
  // Narrowing keeps the low bits, as a cast does.
  EXPECT_EQ(r.GetInt32("int64"), static_cast<int32_t>(-5000000000));
  EXPECT_EQ(r.GetUint64("uint64"), std::numeric_limits<uint64_t>::max());
  // The maximum has all 64 bits set, so its low 32 bits are all set too and read as 4294967295.
  EXPECT_EQ(r.GetUint32("uint64"), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(r.GetInt32("real", 9), 9) << "a double is not an integer";
  EXPECT_EQ(r.GetInt32("text", 9), 9) << "text is not read as a number";
  EXPECT_EQ(r.GetInt32("missing", 9), 9);

  EXPECT_EQ(r.GetDouble("real"), 2.75);
  EXPECT_EQ(r.GetDouble("int32"), -7.0) << "an integer reads as a double";
  EXPECT_EQ(r.GetDouble("flag", 1.5), 1.5);

  EXPECT_EQ(r.GetPtr("pointer"), &pointee_);
  EXPECT_EQ(r.GetPtr("int64"), nullptr);

  // Has tells a stored null from a missing key; Get gives a null value for both.
  EXPECT_TRUE(r.Has("null"));
  EXPECT_FALSE(r.Has("missing"));
  EXPECT_TRUE(r.Get("missing").IsNull());
  EXPECT_EQ(r["text"].AsStr(), "hello");
}

TEST_F(VariantGetterTest, GettersOnANonMapGiveDefaults) {
  for (const Variant& v :
       {Variant(), Variant(3), Variant("x"), Variant(kVariantTypeArray)}) {
    EXPECT_FALSE(v.Has("text"));
    EXPECT_EQ(v.GetString("text", "d"), "d");
    EXPECT_EQ(v.GetInt32("int32", 4), 4);
    EXPECT_TRUE(v.Get("text").IsNull());
    // v is const here, so this reads the shared empty map and not the per-thread scratch one.
    EXPECT_TRUE(v.AsMap().empty());
  }
  EXPECT_EQ(Variant(3).AsStr(), "");
  EXPECT_TRUE(Variant("x").AsArray().empty());
  EXPECT_EQ(Variant("x").AsInteger(), 0);
  EXPECT_FALSE(Variant(1).AsBoolean());
}

TEST_F(VariantGetterTest, ReadingNeverChangesTheValue) {
  // The reference for the final comparison. Below, std::as_const selects the reading subscript;
  // the non-const one would add a null entry under "missing" and break both closing checks.
  Variant copy = record_;
  (void)record_.Get("missing");
  (void)std::as_const(record_)["missing"];
  (void)record_.GetString("missing");
  // Mutable container access on another kind hands out scratch space.
  Variant text("keep me");
  // This element goes into the thread's scratch array, not into the text. The later AsArray call
  // on Variant(5) gets the same array and must find it empty again.
  text.AsArray().push_back(Variant(1));
  text.AsMap().emplace_back("k", Variant(1));
  EXPECT_EQ(text.AsStr(), "keep me");
  EXPECT_TRUE(Variant(5).AsArray().empty()) << "scratch is emptied each time";
  EXPECT_EQ(record_, copy);
  EXPECT_FALSE(record_.Has("missing"));
}

TEST(VariantTest, WritesKeepInsertionOrderAndReplaceInPlace) {
  Variant v;
  v["b"] = 1;  // the subscript creates the entry, turning null into a map
  v.Set("a", 2);
  v.Set("c", 3);
  // The key exists, so its value is assigned in place: "a" stays second although its kind changes
  // from integer to text.
  v.Set("a", "replaced");
  ASSERT_TRUE(v.IsMap());
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.AsMap())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(v.GetString("a"), "replaced");

  Variant scalar("text");
  scalar.Set("k", true);
  EXPECT_TRUE(scalar.IsMap()) << "a keyed write turns another kind into a map";
  EXPECT_TRUE(scalar.GetBoolean("k"));

  Variant list;
  list.Add(1);
  list.Add("two");
  ASSERT_TRUE(list.IsArray());
  EXPECT_EQ(list.AsArray().size(), 2u);
  EXPECT_EQ(list.AsArray()[1].AsStr(), "two");
}

TEST(VariantTest, WritesFromInsideTheSameValueAreSafe) {
  Variant v;
  // Three null elements make each source recognizable by its size. Where a vector doubles its
  // capacity, four entries fill it exactly, so the next Set reallocates while its argument still
  // refers to the old buffer.
  for (int i = 0; i < 4; ++i)
    v.Set("k" + std::to_string(i), VariantArray(3));
  // The source lives in the map that the write may grow.
  v.Set("copy", v.Get("k0"));
  // The subscript yields a reference to the entry itself, so the move empties "k1" but leaves the
  // key in the map.
  v.Set("moved", std::move(v["k1"]));
  EXPECT_EQ(v.Get("copy").AsArray().size(), 3u);
  EXPECT_EQ(v.Get("moved").AsArray().size(), 3u);
  EXPECT_TRUE(v.Get("k1").IsNull());

  // Assigning a value its own child.
  Variant nested;
  // The first subscript creates "inner" as null, and the second turns that null into a map.
  nested["inner"]["leaf"] = "x";
  nested = nested.Get("inner");
  EXPECT_EQ(nested.GetString("leaf"), "x");
  Variant nested2;
  nested2["inner"]["leaf"] = "y";
  // The assignment destroys the outer map that holds the source, so the child must be detached
  // before the old content is released.
  nested2 = std::move(nested2["inner"]);
  EXPECT_EQ(nested2.GetString("leaf"), "y");

  Variant list(VariantArray{Variant("a")});
  // The argument refers to an element of the very array that is about to grow.
  list.Add(list.AsArray()[0]);
  EXPECT_EQ(list.AsArray()[1].AsStr(), "a");
}

TEST(VariantTest, CopiesAreDeepAndIndependent) {
  Variant original;
  // Add turns the fresh null entry into an array, so no explicit construction is needed.
  original["list"].Add("a");
  original["map"]["k"] = 1;
  Variant copy = original;
  // Both changes reach into nested containers; a copy that shared any level would show them in the
  // original.
  copy["list"].Add("b");
  copy["map"]["k"] = 2;
  EXPECT_EQ(original.Get("list").AsArray().size(), 1u);
  EXPECT_EQ(original.Get("map").GetInt32("k"), 1);
  EXPECT_NE(copy, original);
}

TEST(VariantTest, Equality) {
  const double nan = std::nan("");
  // The numeric rows aim at the edges. -1 and the largest uint64 have identical bits and differ
  // only by sign, while 2^63 fits a double exactly and so must equal its integer form.
  struct Case {
    const char* name;
    Variant a;
    Variant b;
    bool equal;
  } cases[] = {
      {"null", Variant(), Variant(), true},
      {"int widths", Variant(5), Variant(uint64_t{5}), true},
      {"int and double", Variant(1), Variant(1.0), true},
      {"negative vs huge unsigned", Variant(-1),
       Variant(std::numeric_limits<uint64_t>::max()), false},
      {"big unsigned vs double", Variant(uint64_t{1} << 63),
       Variant(9223372036854775808.0), true},
      {"NaN", Variant(nan), Variant(nan), false},
      {"bool vs int", Variant(true), Variant(1), false},
      {"text", Variant("a"), Variant("a"), true},
      {"text vs number", Variant("1"), Variant(1), false},
      {"null vs empty text", Variant(), Variant(""), false},
      {"array order", Variant(VariantArray{Variant(1), Variant(2)}),
       Variant(VariantArray{Variant(2), Variant(1)}), false},
      {"map order ignored",
       Variant(VariantMap{{"a", Variant(1)}, {"b", Variant(2)}}),
       Variant(VariantMap{{"b", Variant(2)}, {"a", Variant(1)}}), true},
      {"map value differs", Variant(VariantMap{{"a", Variant(1)}}),
       Variant(VariantMap{{"a", Variant(2)}}), false},
      {"map key differs", Variant(VariantMap{{"a", Variant(1)}}),
       Variant(VariantMap{{"b", Variant(1)}}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    // Map comparison walks the left side's keys and looks them up on the right, so each case is
    // also run with the sides swapped.
    EXPECT_EQ(c.b == c.a, c.equal) << c.name << " (reversed)";
  }
}

TEST(VariantTest, ToStringIsCompactJsonWithPointerAddresses) {
  int object = 0;
  Variant v;
  v.Set("text", "a\"b");
  v.Set("n", -1);
  v.Set("real", 2.0);
  v.Set("list", VariantArray{Variant(true), Variant()});
  v.Set("empty", Variant(kVariantTypeMap));
  // Set last because the address changes from run to run: all text before this member can be
  // compared exactly, and the pointer only by its prefix.
  v.Set("pointer", static_cast<const void*>(&object));
  std::string text = v.ToString();
  // Besides the compact layout, this pins the escaped quote, the ".0" that marks a whole double,
  // and members in insertion order.
  EXPECT_EQ(
      text.substr(0, text.find(",\"pointer\"")),
      R"({"text":"a\"b","n":-1,"real":2.0,"list":[true,null],"empty":{})");
  EXPECT_NE(text.find("\"pointer\":\"0x"), std::string::npos) << text;
  EXPECT_EQ(Variant().ToString(), "null");
}

// Values nested far beyond any document we read: built, copied, compared,
// written and destroyed without running out of stack.
TEST(VariantTest, VeryDeepValuesAreSafe) {
  constexpr int kDepth = 200000;
  Variant root;
  Variant* cursor = &root;
  // Each round puts one empty array inside the current one and steps into it. The parent is not
  // changed again, so the cursor stays valid. The first Add also turns the null root into an
  // array.
  for (int i = 0; i < kDepth; ++i) {
    cursor->Add(Variant(kVariantTypeArray));
    cursor = &cursor->AsArray()[0];
  }
  Variant copy = root;
  EXPECT_EQ(copy, root);
  std::string text = copy.ToString();
  // Beyond the JSON depth limit the writer gives null, so the text reads back.
  Variant back;
  EXPECT_TRUE(json::JsonStrToVariant(text, back));
  int depth = 0;
  // Every array here has one element, and the null written in place of the first array past the
  // limit ends the loop, so [0] never indexes an empty array.
  for (const Variant* v = &back; v->IsArray(); v = &v->AsArray()[0])
    ++depth;
  EXPECT_EQ(depth, json::kJsonMaxDepth);
  // Frees the whole chain at once, which would need a stack frame or more per level if done
  // recursively.
  root.Reset();
  EXPECT_TRUE(root.IsNull());
}

// Const reads share static defaults; they must be safe from many threads.
TEST(VariantTest, ConcurrentConstReads) {
  // Filled completely before the first thread starts and not written afterwards, so the threads
  // need no lock.
  Variant shared;
  shared.Set("list", VariantArray{Variant("a"), Variant(2)});
  shared.Set("text", "t");
  const Variant& view = shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&view] {
      for (int i = 0; i < 1000; ++i) {
        EXPECT_TRUE(view.Get("missing").IsNull());
        EXPECT_EQ(view.Get("text").AsStr(), "t");
        // The text entry is read as an array through a const reference, so all threads share the
        // same static empty array.
        EXPECT_TRUE(view.Get("text").AsArray().empty());
        EXPECT_EQ(view.GetString("list", "d"), "d");
        EXPECT_FALSE(view.ToString().empty());
        // Copying only reads the shared tree; the copy belongs to this thread alone.
        Variant copy = view;
        EXPECT_EQ(copy, view);
      }
    });
  }
  // The threads hold a reference to a local, so they must end before it does. Destroying a
  // std::thread that was not joined would also end the process.
  for (std::thread& thread : threads)
    thread.join();
}

// Rows made in an arena live on after it, wherever they go: read, copied,
// changed past what the arena gave and freed on another thread, each part
// freed once (the sanitizers see any part freed twice or not at all).
TEST(VariantArenaTest, ATreeMadeInAnArenaOutlivesItAnywhere) {
  // Too long for a string's inline buffer, so these texts own a separate heap buffer that must be
  // freed along with their arena node.
  const std::string long_text(200, 'x');
  // Declared outside the block so that the rows outlive the arena that made them.
  Variant page(kVariantTypeArray);
  {
    VariantArena arena(256);  // smaller than the tree: it grows
    for (int i = 0; i < 40; ++i) {
      // Room for exactly the three entries added below. Keys added to a finished row later
      // therefore make its vector reallocate.
      VariantMap entries = arena.Entries(3);
      entries.emplace_back("id", arena.Text("r" + std::to_string(i)));
      entries.emplace_back("a_key_longer_than_fifteen",
                           arena.Text(std::string(long_text)));
      entries.emplace_back("n", Variant(int64_t{i}));
      page.Add(arena.Map(std::move(entries)));
    }
  }
  const VariantArray& rows = page.AsArray();
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows[7].GetString("id"), "r7");
  EXPECT_EQ(rows[7].GetString("a_key_longer_than_fifteen"), long_text);
  EXPECT_EQ(rows[39].GetInteger("n"), 39);

  // Taken while the page is intact; it serves below to show that neither changes to the page nor
  // freeing it reach the copy.
  Variant copy = page;
  EXPECT_TRUE(copy == page);
  // Past the arena's storage: the entries move to the heap.
  Variant& row = page.AsArray()[3];
  for (int k = 0; k < 10; ++k)
    row.Set("extra" + std::to_string(k), Variant(k));
  // Replaces a text node from the arena with one from the heap, so a single row then frees parts
  // of both origins.
  row.Set("id", Variant("changed"));
  EXPECT_EQ(row.GetString("id"), "changed");
  EXPECT_EQ(row.GetInteger("extra9"), 9);
  EXPECT_EQ(copy.AsArray()[3].GetString("id"), "r3");

  // The lambda owns the moved page, and `mutable` allows the non-const Reset. After the join the
  // original tree is gone, so the next read shows that the copy depends on none of it.
  std::thread([moved = std::move(page)]() mutable { moved.Reset(); }).join();
  EXPECT_EQ(copy.AsArray()[0].GetString("id"), "r0");
}

TEST(VariantArenaTest, AnArenaWhosePartsAllWentEarlyEndsCleanly) {
  VariantArena arena(64);
  {
    // Both values are freed at the end of this block while the arena is still in use, and the
    // arena must then still be able to make another text.
    Variant text = arena.Text("gone before the arena");
    Variant map = arena.Map(arena.Entries(1));
  }
  // Declared after the arena and so destroyed before it: here every part goes first, the opposite
  // order to the test above.
  Variant kept = arena.Text("kept");
  EXPECT_EQ(kept.AsStr(), "kept");
}

}  // namespace
}  // namespace base::variant

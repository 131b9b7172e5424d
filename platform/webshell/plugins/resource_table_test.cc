// The pages' resource table: ownership, kinds, the end of the id range, and
// objects that use the table while they are being closed.
#include "webshell/plugins/resource_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace webshell::plugins {
namespace {

using Kind = ResourceTable::Kind;

TEST(ResourceTableTest, FindAndCloseCheckOwnerAndKind) {
  ResourceTable table;
  auto value = std::make_shared<int>(7);
  uint32_t rid = table.Add("main", Kind::kFile, value);
  ASSERT_NE(rid, 0u);
  EXPECT_EQ(table.Find<int>("main", rid, Kind::kFile), value);
  EXPECT_FALSE(table.Find<int>("other", rid, Kind::kFile));
  EXPECT_FALSE(table.Find<int>("main", rid, Kind::kImage));
  EXPECT_FALSE(table.Find<int>("main", rid + 1, Kind::kFile));

  EXPECT_FALSE(table.Close("other", rid));
  EXPECT_FALSE(table.Close("main", rid, Kind::kWatch));
  EXPECT_FALSE(table.Close("other", rid, Kind::kFile));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.Close("main", rid, Kind::kFile));
  EXPECT_FALSE(table.Close("main", rid));
  EXPECT_EQ(table.size(), 0u);

  // Ids are not handed out twice, even after a close.
  EXPECT_NE(table.Add("main", Kind::kFile, value), rid);
}

TEST(ResourceTableTest, AnswersZeroOnceTheIdsAreUsedUp) {
  ResourceTable table(UINT32_MAX - 1);
  EXPECT_EQ(table.Add("main", Kind::kImage, nullptr), UINT32_MAX - 1);
  EXPECT_EQ(table.Add("main", Kind::kImage, nullptr), UINT32_MAX);
  EXPECT_EQ(table.Add("main", Kind::kImage, nullptr), 0u);
  EXPECT_TRUE(table.Close("main", UINT32_MAX));
  // Closing frees no id: the first ones are never handed out again.
  EXPECT_EQ(table.Add("main", Kind::kImage, nullptr), 0u);
  EXPECT_EQ(table.size(), 1u);
}

// A watch or reader may, while it goes, close or make other resources.
TEST(ResourceTableTest, ClosedObjectMayUseTheTable) {
  ResourceTable table;
  struct Closer {
    Closer(ResourceTable* t, uint32_t p, uint32_t* a)
        : table(t), partner(p), added(a) {}
    ~Closer() {
      EXPECT_FALSE(table->Find<void>("main", self, Kind::kWatch));
      EXPECT_TRUE(table->Close("main", partner));
      *added = table->Add("main", Kind::kLines, std::make_shared<int>(2));
    }
    ResourceTable* table;
    uint32_t partner;
    uint32_t* added;
    uint32_t self = 0;
  };
  uint32_t added = 0;
  uint32_t partner = table.Add("main", Kind::kLines, std::make_shared<int>(1));
  auto closer = std::make_shared<Closer>(&table, partner, &added);
  closer->self = table.Add("main", Kind::kWatch, closer);
  uint32_t self = closer->self;
  closer.reset();

  EXPECT_TRUE(table.Close("main", self));
  ASSERT_NE(added, 0u);
  auto made = table.Find<int>("main", added, Kind::kLines);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, 2);
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace webshell::plugins

#include "quenmark/module_runtime/named_object_registry.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace tv {
namespace {

int g_created = 0;

std::shared_ptr<void> MakeText() {
  ++g_created;
  return std::make_shared<std::string>("shared");
}

std::shared_ptr<void> MakeNothing() {
  ++g_created;
  return nullptr;
}

// The registry is process-wide: every case uses names of its own.
TEST(NamedObjectRegistryTest, TheFirstRequestCreatesAndLaterOnesShare) {
  g_created = 0;
  void* first = GetOrCreateNamedObject("shares.text", &MakeText);
  void* second = GetOrCreateNamedObject("shares.text", &MakeText);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(g_created, 1);
  EXPECT_EQ(*static_cast<std::string*>(first), "shared");
  // Found without a creator once it exists.
  EXPECT_EQ(GetOrCreateNamedObject("shares.text", nullptr), first);
  EXPECT_EQ(NamedObjectRegistry::Instance(), NamedObjectRegistry::Instance());
}

TEST(NamedObjectRegistryTest, NothingIsRegisteredWithoutAnObject) {
  g_created = 0;
  EXPECT_EQ(GetOrCreateNamedObject("never.made", nullptr), nullptr);
  EXPECT_EQ(GetOrCreateNamedObject("made.empty", &MakeNothing), nullptr);
  EXPECT_EQ(GetOrCreateNamedObject("made.empty", &MakeNothing), nullptr);
  EXPECT_EQ(g_created, 2);
  // A later creator that makes something still gets its turn.
  EXPECT_NE(GetOrCreateNamedObject("made.empty", &MakeText), nullptr);
  EXPECT_EQ(GetOrCreateNamedObject("never.made", nullptr), nullptr);
}

TEST(NamedObjectRegistryTest, ARegistryOwnsItsObjects) {
  std::weak_ptr<void> watched;
  {
    NamedObjectRegistry registry;
    static std::shared_ptr<void> made;
    made = std::make_shared<int>(7);
    watched = made;
    registry.GetOrCreate("owned", [] { return std::exchange(made, nullptr); });
    EXPECT_FALSE(watched.expired());
  }
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace tv

/*
 * Checks the order in which registered cells are released, and the allocator for classes with
 * private constructors and destructors. The release functions append to one shared list, so its
 * contents show both the order and the number of calls.
 */
#include "base/singleton.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

std::vector<std::string> g_released;

struct Cell {
  std::string name;
};

void ReleaseCell(Cell* cell) {
  g_released.push_back(cell->name);
}

void ReleaseContext(void* cell) {
  auto* context = static_cast<ScopeSingletonContext*>(cell);
  delete static_cast<std::string*>(context->instance);
  context->instance = nullptr;
  g_released.push_back("context");
}

TEST(ScopeSingletonTest, ReleasedOnceNewestFirst) {
  g_released.clear();
  // Static, since registration stores only the cell's address and the captureless lambda below
  // must be able to name `late`.
  static Cell first{"first"}, second{"second"}, late{"late"};
  static ScopeSingletonContext context;
  context.instance = new std::string("instance");

  RegisterScopeSingleton(&first, &ReleaseCell);
  // The void* signature makes template deduction conflict, so this picks the plain overload.
  RegisterScopeSingleton(&context, &ReleaseContext);
  // A release that registers another singleton: it is released in the same
  // pass.
  static Cell registering{"registering"};
  // The unary plus turns the lambda into a function pointer, without which Cell could not be
  // deduced.
  RegisterScopeSingleton(
      &registering, +[](Cell* cell) {
        g_released.push_back(cell->name);
        RegisterScopeSingleton(&late, &ReleaseCell);
      });
  RegisterScopeSingleton(&second, &ReleaseCell);

  DestroyScopeSingletons();
  EXPECT_EQ(g_released, (std::vector<std::string>{"second", "registering",
                                                  "late", "context", "first"}));
  EXPECT_EQ(context.instance, nullptr);

  // The list is empty by now, so the count stays at five.
  DestroyScopeSingletons();
  EXPECT_EQ(g_released.size(), 5u);
}

class Repository {
 public:
  int value() const { return value_; }
  static int alive;

 private:
  friend class SingletonSharedAllocator<Repository>;
  explicit Repository(int value) : value_(value) { ++alive; }
  ~Repository() { --alive; }
  int value_;
};
int Repository::alive = 0;

TEST(ScopeSingletonTest, SharedAllocatorMakesClassesWithPrivateLifetime) {
  auto repository = SingletonSharedAllocator<Repository>::Alloc(42);
  EXPECT_EQ(repository->value(), 42);
  EXPECT_EQ(Repository::alive, 1);
  repository.reset();
  EXPECT_EQ(Repository::alive, 0);
}

}  // namespace
}  // namespace base

// The open begins of the signposts stay bounded whatever a page sends. The
// library is not bound here: the model calls fail and are dropped, which
// the bound itself does not depend on.
#include "cppext/kevda_signpost.h"

#include <gtest/gtest.h>

#include <string>

#include "util/core_test_support.h"

namespace tavelin::cppext {
namespace {

constexpr size_t kBound = 256;

std::string Name(size_t i) {
  return "page_" + std::to_string(i);
}

TEST(SignpostBoundTest, BeginsWithoutEndsDropTheOldestAndLogOnce) {
  tavelin::testing::LogLines log;
  testing::clear_signposts();
  for (size_t i = 0; i < kBound; ++i)
    signpost_begin_event("page", Name(i), i);
  EXPECT_EQ(testing::open_signpost_count(), kBound);
  EXPECT_TRUE(log.With("too many open signposts").empty());

  // Beginning again makes page_0 the newest, so page_1 is the oldest when
  // one more begins.
  signpost_begin_event("page", Name(0), 0);
  signpost_begin_event("page", Name(kBound), kBound);
  EXPECT_EQ(testing::open_signpost_count(), kBound);
  struct Case {
    size_t index;
    size_t open_after_end;  // the end of a dropped begin removes nothing
  } cases[] = {
      {1, kBound},      // dropped
      {0, kBound - 1},  // kept: begun again
      {2, kBound - 2},  // kept: the oldest left
      {kBound, kBound - 3},
  };
  for (const Case& c : cases) {
    signpost_end_event("page", Name(c.index), c.index);
    EXPECT_EQ(testing::open_signpost_count(), c.open_after_end) << c.index;
  }

  // A flood stays at the bound, and the drop was told once.
  for (size_t i = 0; i < 4 * kBound; ++i)
    signpost_begin_event("flood", Name(i), i);
  EXPECT_EQ(testing::open_signpost_count(), kBound);
  EXPECT_EQ(log.With("too many open signposts").size(), 1u);
  testing::clear_signposts();
}

}  // namespace
}  // namespace tavelin::cppext

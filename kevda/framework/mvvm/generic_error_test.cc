/*
 * Checks the text form, the code values and the move behaviour of the error, and then that the
 * typed record bases can be deleted polymorphically. The record test runs once for each base in
 * the type list.
 */
#include "kevda/framework/mvvm/generic_error.h"

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/typed_data.h"

namespace kevda {
namespace {

GenericError MakeError(int64_t code, int64_t detail, std::string message) {
  GenericError error;
  error.code = code;
  error.detail_code = detail;
  error.message = std::move(message);
  return error;
}

// The last case takes both ends of the int64_t range and a message holding the separators, which
// is printed as it is, without escaping.
TEST(GenericErrorTest, PrintsCodesAndMessage) {
  struct Case {
    GenericError error;
    const char* text;
  } cases[] = {
      {GenericError(), "Error(code=0, detail_code=0, message=)"},
      {MakeError(GenericError::kIllegalArgs, 7, "bad id"),
       "Error(code=-3, detail_code=7, message=bad id)"},
      {MakeError(GenericError::kIllegalState, -12, "closed"),
       "Error(code=-4, detail_code=-12, message=closed)"},
      {MakeError(INT64_MIN, INT64_MAX, "a, b)"),
       "Error(code=-9223372036854775808, detail_code=9223372036854775807, "
       "message=a, b))"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.error.ToString(), c.text);
}

TEST(GenericErrorTest, CodesOfTheFramework) {
  EXPECT_EQ(GenericError::kSuccess, 0);
  EXPECT_EQ(GenericError::kNotImplemented, GenericError::kUnknown);
  EXPECT_EQ(GenericError::kIllegalArgs, -3);
  EXPECT_EQ(GenericError::kIllegalState, -4);
}

TEST(GenericErrorTest, MoveKeepsCodesAndEmptiesTheSource) {
  // Long and short messages are both tried because a std::string may move them differently: by
  // handing over a heap buffer or by copying inline characters.
  GenericError source =
      MakeError(-1, 2, "a message too long for inline storage");
  GenericError moved(std::move(source));
  EXPECT_EQ(moved.ToString(),
            "Error(code=-1, detail_code=2, message=a message too long for "
            "inline storage)");
  EXPECT_TRUE(source.message.empty());

  GenericError short_source = MakeError(-3, 0, "x");
  GenericError target;
  target = std::move(short_source);
  EXPECT_EQ(target.message, "x");
  EXPECT_EQ(target.code, -3);
  EXPECT_TRUE(short_source.message.empty());

  GenericError copy;
  copy = target;
  EXPECT_EQ(copy.ToString(), target.ToString());
}

// Generated records are deleted through the bases.
template <typename Base>
class TypedRecordBaseTest : public ::testing::Test {};
using RecordBases = ::testing::
    Types<TypedDataStruct, TypedActionArgs, TypedActionResult, TypedEvent>;
TYPED_TEST_SUITE(TypedRecordBaseTest, RecordBases);

TYPED_TEST(TypedRecordBaseTest,
           DeletingThroughTheBaseRunsTheDerivedDestructor) {
  struct Record : TypeParam {
    explicit Record(int* destroyed) : destroyed(destroyed) {}
    ~Record() override { ++*destroyed; }
    int* destroyed;
    std::string payload = std::string(64, 'p');  // leaks under ASan if skipped
  };
  // Declared before the records because the copy's destructor still increments it when the scope
  // ends.
  int destroyed = 0;
  std::unique_ptr<TypeParam> record = std::make_unique<Record>(&destroyed);
  // The copy shares the counter's address but owns its payload, so it must stay intact after the
  // original is deleted.
  Record copy(*static_cast<Record*>(record.get()));
  // Deletes through the base pointer; the count of 1 shows that ~Record ran, while the copy is
  // still alive.
  record.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(copy.payload.size(), 64u);
}

}  // namespace
}  // namespace kevda

#include "kevda/util/database/database_error_report.h"

#include <gtest/gtest.h>

#include "kevda/util/database/database_for_test.h"
#include "mardb/database.h"

namespace kevda::database {
namespace {

TEST(DatabaseErrorReportTest, CodeNamesFollowTheirTableAndUnknownOutsideIt) {
  const struct {
    int code;
    const char* name;
  } cases[] = {{0, "OK"},           {1, "Error"},       {4, "Abort"},
               {11, "Corrupt"},     {19, "Constraint"}, {26, "NotADatabase"},
               {28, "Warning"},     {100, "Row"},       {101, "Done"},
               {1000, "ZstdError"}, {29, "Unknown"},    {-1, "Unknown"},
               {2067, "Unknown"}};
  for (const auto& c : cases)
    EXPECT_STREQ(MARDBErrorCodeName(c.code), c.name) << c.code;
}

TEST(DatabaseErrorReportTest, OnlyLevelsFiveAndSixAreReported) {
  test::EventSink sink;
  MARDB::Error error;
  error.code = 19;
  error.ext_code = 2067;
  error.sql = "INSERT";
  error.description = "constraint failed";
  error.message = "UNIQUE constraint failed";
  for (auto level : {MARDB::Error::Level::kNotice, MARDB::Error::Level::kError,
                     MARDB::Error::Level::kFatal}) {
    error.level = level;
    ReportMARDBError("thing_database_response", error);
  }
  const auto reports = test::EventSink::With("thing_database_response");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].params.at("MV501"), "Constraint");
  EXPECT_EQ(reports[0].params.at("MV502"), "2067");
  EXPECT_EQ(reports[0].params.at("MV503"), "INSERT");
  EXPECT_EQ(reports[0].params.at("MV504"), "constraint failed");
  EXPECT_EQ(reports[0].params.at("MV505"), "UNIQUE constraint failed");
}

}  // namespace
}  // namespace kevda::database

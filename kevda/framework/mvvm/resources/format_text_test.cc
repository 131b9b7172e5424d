#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/resources/resources.h"

namespace kevda {
namespace {

constexpr const char* kRefused = "<refused>";

template <typename... Args>
std::string Format(std::string_view format, Args... args) {
  std::vector<FormatArg> packed{FormatArg::Of(args)...};
  std::string out = "stale";
  if (!FormatResourceText(format, packed, &out)) {
    EXPECT_EQ(out, "");
    return kRefused;
  }
  return out;
}

TEST(FormatResourceTextTest, ConversionsFormatTheirOwnArgument) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const uint32_t count = 5;
  const Case cases[] = {
      {Format("plain text"), "plain text"},
      {Format(""), ""},
      {Format("100%%"), "100%"},
      {Format("%1$d of %2$d", 2, 7), "2 of 7"},
      {Format("第%1$d页，共%2$d页", 2, 7), "第2页，共7页"},
      {Format("%2$s has %1$d", 3, std::string("Ann")), "Ann has 3"},
      {Format("only %2$s", 1, "x"), "only x"},  // an unused argument is fine
      // long is 64 bits here: a 32-bit count widens, a 64-bit one fits.
      {Format("%lu selected", count), "5 selected"},
      {Format("%lu", std::numeric_limits<uint64_t>::max()),
       "18446744073709551615"},
      {Format("%ld", int64_t{-9000000000}), "-9000000000"},
      {Format("%lld|%zu|%jd", int64_t{1}, size_t{2}, int64_t{3}), "1|2|3"},
      {Format("%05d|%-4s|%+d", 42, "ab", 7), "00042|ab  |+7"},
      {Format("%x %X %o %#x", 255, 255u, 8, 16), "ff FF 10 0x10"},
      {Format("%u", -1), "4294967295"},  // the bits of the int, as C gives
      {Format("%hd", int16_t{-3}), "-3"},
      {Format("%c%c", 'o', 'k'), "ok"},
      {Format("%5.2f|%.1e|%g", 3.14159, 1500.0, 0.5f), " 3.14|1.5e+03|0.5"},
      {Format("%Lf", 1.5), "1.500000"},
      {Format("%lf", 2.0), "2.000000"},
      {Format("%s", std::string_view("view")), "view"},
      {Format("%d", true), "1"},
      {Format("%.3s", "abcdef"), "abc"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].expected);
  }
}

TEST(FormatResourceTextTest, ConversionsThatDoNotFitTheirArgumentAreRefused) {
  const std::string cases[] = {
      Format("%d", int64_t{1}),  // 64-bit argument, 32-bit read
      Format("%u", uint64_t{1}),
      Format("%hd", int64_t{1}),
      Format("%d", 1.5),     // floating for an integer
      Format("%f", 1),       // integer for a floating
      Format("%d", "text"),  // text for an integer
      Format("%s", 1),       // integer for a text
      Format("%c", int64_t{65}),
      Format("%ls", "wide"),  // wide texts are not taken
      Format("%lc", 65),
      Format("%Ld", 1),
      Format("%hf", 1.0),
      Format("%n", 1),  // would write through an argument
      Format("%p", 1),
      Format("%*d", 5, 1),  // width from an argument
      Format("%.*f", 2, 1.0),
      Format("%1$*2$d", 1, 5),
      Format("%q", 1),
      Format("%m"),
      Format("trailing %"),
      Format("%l"),
      Format("%d %d", 1),    // too few arguments
      Format("%3$d", 1, 2),  // numbered past the end
      Format("%0$d", 1),
      Format("%1$d %d", 1, 2),  // numbered and unnumbered mixed
      Format("%d %1$d", 1, 2),
      Format("%99999d", 1),  // huge widths and precisions
      Format("%.99999f", 1.0),
      Format("%1000$d", 1),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i], kRefused);
  }
}

TEST(FormatResourceTextTest, OutputStaysBounded) {
  // Large but allowed widths add up; the whole output has a ceiling.
  std::string format;
  for (int i = 0; i < 200; ++i)
    format += "%9999d";
  std::vector<FormatArg> args(200, FormatArg::Of(1));
  std::string out;
  EXPECT_FALSE(FormatResourceText(format, args, &out));
  EXPECT_TRUE(out.empty());

  EXPECT_EQ(Format("%9999d", 1).size(), 9999u);
  EXPECT_FALSE(FormatResourceText("%d", {FormatArg::Of(1)}, nullptr));
}

}  // namespace
}  // namespace kevda

// The table generator refuses data that would make the lookups wrong or
// overrun the matcher's walk buffer; nothing is written then.
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/file/temp_dir_for_test.h"

namespace kevda {
namespace {

// One input for the generator and whether it must be taken; the name only labels failures.
struct GeneratorCase {
  const char* name;
  const char* rows;  // after the scripts row
  bool accepted;
};

// Each row set is judged against a scripts row of Hans and Latn, which is why the Cyrl row is
// refused. The two chain cases sit on either side of the length limit: two linked parent rows
// pass, three do not.
const GeneratorCase kGeneratorCases[] = {
    {"well-formed",
     "likely Latn en\nparent Latn en-AT en-150\nrepresentative Latn en-US\n",
     true},
    {"language-only parent in another language", "parent Latn nb no\n", true},
    {"chain of four", "parent Latn en-AT en-150\nparent Latn en-150 en-001\n",
     true},
    {"unknown script", "likely Cyrl ru\n", false},
    {"likely key twice", "likely Latn en\nlikely Hans en\n", false},
    {"representative twice",
     "representative Latn en-US\nrepresentative Latn en-US\n", false},
    {"parent twice", "parent Latn en-AT en-150\nparent Latn en-AT en-001\n",
     false},
    {"parent in another language", "parent Latn en-AT fr-FR\n", false},
    {"parent cycle", "parent Latn en-AA en-BB\nparent Latn en-BB en-AA\n",
     false},
    {"chain of five",
     "parent Latn en-AA en-BB\nparent Latn en-BB en-CC\nparent Latn en-CC "
     "en-DD\n",
     false},
    {"capital language", "likely Latn EN\n", false},
    {"lower-case region", "likely Latn en-us\n", false},
    {"representative without region", "representative Latn en\n", false},
    {"unknown row", "unlikely Latn en\n", false},
};

TEST(GenLocaleTest, RefusesDataThatWouldMisleadTheLookups) {
  util::file::TempDirForTest temp;
  const std::string tool =
      std::string(TAVELIN_SOURCE_DIR) + "/tools/gen_locale/gen_locale.py";
  std::string dirs;
  // The index names the directory, and the checking loop below rebuilds the same path from it. The
  // out directory is not created here.
  for (size_t i = 0; i < std::size(kGeneratorCases); ++i) {
    const std::string dir = temp.Path("case" + std::to_string(i));
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/tables.txt") << "# test\nscripts Hans Latn\n"
                                       << kGeneratorCases[i].rows;
    dirs += " " + dir;
  }
  // One interpreter runs the generator over every case (starting the
  // interpreter is the slow part); it prints one exit status per case.
  const std::string command =
      std::string(TAVELIN_PYTHON) +
      " -c \"import subprocess, sys; [print(subprocess.call([sys.executable, "
      "sys.argv[1], "
      "'--input', d + '/tables.txt', '--out', d + '/out'], "
      "stderr=subprocess.DEVNULL)) "
      "for d in sys.argv[2:]]\" " +
      tool + dirs;
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256];
  size_t n;
  // Reads until fread returns 0, so output longer than the buffer is collected whole.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, n);
  // This is the exit status of the outer interpreter, which stays 0 when the generator refuses a
  // case; refusals show only in the printed numbers.
  ASSERT_EQ(pclose(pipe), 0);

  std::istringstream statuses(output);
  // The statuses were printed in the order of the directories, so the n-th number belongs to the
  // n-th case.
  for (size_t i = 0; i < std::size(kGeneratorCases); ++i) {
    const GeneratorCase& c = kGeneratorCases[i];
    SCOPED_TRACE(c.name);
    int status = -1;
    // Stops the test if fewer numbers than cases were printed, instead of judging a case by a
    // stale status.
    ASSERT_TRUE(statuses >> status);
    EXPECT_EQ(status == 0, c.accepted);
    // Checked besides the status, so a generator that reports failure but has already written the
    // table is caught too.
    EXPECT_EQ(std::filesystem::exists(temp.Path("case" + std::to_string(i)) +
                                      "/out/locale_tables.cc"),
              c.accepted);
  }
}

}  // namespace
}  // namespace kevda

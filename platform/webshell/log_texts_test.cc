// The harnesses' reading of a log as it is written (testing/log_texts.h):
// what it gives after each write is what the log reader prints of the file
// then, whole blocks only, however the writes fall.
#include "webshell/testing/log_texts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log/dwelp_format.h"

namespace {

namespace dwelp = base::log::dwelp;
namespace fs = std::filesystem;

class LogTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/log-texts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/app.dwelp";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  static std::string Block(const std::string& text, bool compress) {
    std::string out;
    EXPECT_TRUE(dwelp::EncodeBlock(text, compress, nullptr, &out));
    return out;
  }
  // What the log reader prints of the file as it is.
  std::string ReaderText() const {
    std::string text;
    dwelp::ReadFile(path_, nullptr,
                    [&](std::string_view part) { text += part; });
    return text;
  }
  void Append(const std::string& bytes) const {
    std::ofstream(path_, std::ios::binary | std::ios::app) << bytes;
  }

  std::string folder_;
  std::string path_;
};

TEST_F(LogTextsTest, GivesTheReadersTextAfterEveryWriteHoweverTheyFall) {
  const std::string first = Block("one line\n", false);
  const std::string second = Block("two lines\nof a batch\n", true);
  const std::string third = Block("three\n", true);
  // The writes as the file grows: whole blocks, a block torn in its header,
  // in its payload, and the rest of it with the next block.
  const std::vector<std::string> writes = {
      first,
      second.substr(0, 5),
      second.substr(5, dwelp::kHeaderSize + 2 - 5),
      second.substr(dwelp::kHeaderSize + 2) + third,
  };
  webshell::testing::LogTexts texts;
  EXPECT_EQ(texts.Text(path_), "") << "no file yet";
  for (size_t i = 0; i < writes.size(); ++i) {
    Append(writes[i]);
    EXPECT_EQ(texts.Text(path_), ReaderText()) << "after write " << i;
  }
  EXPECT_EQ(texts.Text(path_), "one line\ntwo lines\nof a batch\nthree\n");
}

TEST_F(LogTextsTest, AFileCutBackOrReplacedIsReadFromItsStart) {
  webshell::testing::LogTexts texts;
  Append(Block("old start\n", false) + Block("old end\n", false));
  ASSERT_EQ(texts.Text(path_), "old start\nold end\n");

  // Cut back to fewer bytes, as the writer cuts a torn tail, then written
  // on.
  fs::resize_file(path_, 0);
  Append(Block("new\n", false));
  EXPECT_EQ(texts.Text(path_), "new\n");

  // Another file under the name, as long as the one it replaces or longer.
  const std::string other = folder_ + "/other.dwelp";
  std::ofstream(other, std::ios::binary)
      << Block("another file\n", false) << Block("of its own\n", false);
  fs::rename(other, path_);
  EXPECT_EQ(texts.Text(path_), "another file\nof its own\n");

  fs::remove(path_);
  EXPECT_EQ(texts.Text(path_), "");
}

}  // namespace

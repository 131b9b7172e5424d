/*
 * Writes small files, links, a FIFO and a folder into a temporary directory and compares the
 * answer of ResolveQuestionImageFile with the path that realpath gives, or with an empty string.
 * The first test varies the content of plain files, the second the kind of thing a path names.
 * Several names are at odds with the content, so a check that went by suffix would fail here.
 */
#include "quenmark/models/photo_answer/question_image_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "util/file/temp_dir_for_test.h"

namespace tv::PhotoAnswer {
namespace {

using namespace std::string_literals;

std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string text = real ? real : "";
  ::free(real);
  return text;
}

// Only a regular file that begins like a picture passes, whatever its name.
TEST(QuestionImageFileTest, OnlyPictureFilesPass) {
  util::file::TempDirForTest dir;
  // Content is a std::string because the RIFF rows hold zero bytes: without the s suffix the text
  // would end after its fifth byte. These two rows differ from byte 8 on, WEBP against WAVE.
  const struct {
    const char* name;
    std::string content;
    bool passes;
  } cases[] = {
      {"a.jpg", std::string("\xFF\xD8\xFF\xE0rest", 8), true},
      {"a.png", "\x89PNG\r\n\x1A\nrest", true},
      {"a.gif", "GIF87a....", true},
      {"b.gif", "GIF89a....", true},
      {"a.bmp", "BM........", true},
      {"a.webp", "RIFF\x10\0\0\0WEBPVP8 "s, true},
      {"no_suffix", "\x89PNG\r\n\x1A\nrest", true},
      {"wave.webp", "RIFF\x10\0\0\0WAVEfmt "s, false},
      {"text.png", "not a picture at all", false},
      {"short.png", "\x89PN", false},
      {"empty.jpg", "", false},
      {"gif.png", "GIF88a....", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name, c.content);
    // The expected path is resolved too, as the temporary directory may itself lie behind a link.
    EXPECT_EQ(ResolveQuestionImageFile(path),
              c.passes ? RealPath(path) : std::string());
  }
}

// Links are judged by what they reach; special files and folders never
// pass, and opening a FIFO does not wait for a writer.
TEST(QuestionImageFileTest, LinksAndSpecialFilesAreJudgedByTheirTarget) {
  util::file::TempDirForTest dir;
  const std::string picture = dir.Write("p.png", "\x89PNG\r\n\x1A\nrest");
  const std::string text = dir.Write("t.png", "secret text");
  // The link to the picture ends in .txt and the one to the text in .png, so going by suffix would
  // give the opposite answers.
  const std::string to_picture = dir.Path("to_picture.txt");
  const std::string to_text = dir.Path("to_text.png");
  ASSERT_EQ(::symlink(picture.c_str(), to_picture.c_str()), 0);
  ASSERT_EQ(::symlink(text.c_str(), to_text.c_str()), 0);
  const std::string fifo = dir.Path("fifo.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.Path("folder.png");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string dangling = dir.Path("dangling.png");
  // symlink does not need its target to exist; it is realpath that fails on this link.
  ASSERT_EQ(::symlink(dir.Path("gone.png").c_str(), dangling.c_str()), 0);

  // The answer is the picture's own path, not that of the link.
  EXPECT_EQ(ResolveQuestionImageFile(to_picture), RealPath(picture));
  EXPECT_EQ(ResolveQuestionImageFile(to_text), "");
  EXPECT_EQ(ResolveQuestionImageFile(fifo), "");
  EXPECT_EQ(ResolveQuestionImageFile(folder), "");
  EXPECT_EQ(ResolveQuestionImageFile(dangling), "");
  EXPECT_EQ(ResolveQuestionImageFile(""), "");
  // A character device, so the regular-file test refuses it even though it can be opened.
  EXPECT_EQ(ResolveQuestionImageFile("/dev/null"), "");
}

}  // namespace
}  // namespace tv::PhotoAnswer

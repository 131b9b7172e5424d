// The file-system commands invoked from real pages, under grants whose path
// scopes cover one temporary folder.
#include "webshell/plugins/fs_plugin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "util/file/temp_dir_for_test.h"
#include "webshell/plugins/path_scope.h"
#include "webshell/plugins/plugin_page_test_fixture.h"

namespace webshell {
namespace {

using base::json::JsonValue;
using testing::ParseJson;
using testing::RunMainLoopUntil;

// Reads the file with the standard library instead of the plugin, so that an assertion shows what
// is really on disk. A file that cannot be opened gives "", the same as an empty one; where that
// difference matters, ask ExistsNative as well.
std::string ReadNative(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat does not follow a final link, so a link counts as existing even when its target is gone.
bool ExistsNative(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// root/{a.txt, .hidden, private/p.txt, out-link -> outside}, outside/
// secret.txt; the grants allow root and everything below it but private.
class FsPluginTest : public testing::PluginPageTest {
 protected:
  // Passed to StartApp and, in the base-directory test, expected as the last component of the
  // application's data folder. Both uses have to agree.
  static constexpr char kIdentifier[] = "com.example.fs-test";

  // Runs once, before the first SetUp overwrites the variable. "Unset" and "set to an empty
  // string" are recorded separately, because getenv tells them apart by null and the value has to
  // be put back exactly.
  static void SetUpTestSuite() {
    const char* old = getenv("XDG_DATA_HOME");
    saved_data_home_ = new std::string(old ? old : "");
    had_data_home_ = old != nullptr;
  }
  static void TearDownTestSuite() {
    if (had_data_home_)
      setenv("XDG_DATA_HOME", saved_data_home_->c_str(), 1);
    else
      unsetenv("XDG_DATA_HOME");
    // setenv has copied the value by now, so the string can be released.
    delete saved_data_home_;
  }

  // Order matters here: the tree and XDG_DATA_HOME come before the app, the app before the plugin
  // that registers on it, and the scopes last, before a test opens its pages.
  void SetUp() override {
    std::string error;
    // Scopes are checked against real paths, and the temporary folder may itself be reached
    // through a link. Building every pattern and expected path from the resolved one keeps them
    // comparable.
    auto real = plugins::ResolveRealPath(dir_.path(), true, &error);
    ASSERT_TRUE(real) << error;
    base_ = *real;
    root_ = base_ + "/root";
    outside_ = base_ + "/outside";
    // No folder is made explicitly for these files: writing them brings root, private and outside
    // into being, and the symlink call below depends on root being there.
    dir_.Write("root/a.txt", "alpha");
    dir_.Write("root/.hidden", "h");
    dir_.Write("root/private/p.txt", "p");
    dir_.Write("outside/secret.txt", "secret");
    ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/out-link").c_str()), 0);
    // Keeps application data inside the temporary folder instead of the user's own. The folder is
    // only named here; the test that uses it creates it.
    setenv("XDG_DATA_HOME", (base_ + "/xdg-data").c_str(), 1);

    // The table in resources_ has to be the one the core plugins use, since the tests close file
    // handles through "plugin:resources|close".
    StartApp({"fs.js"}, CorePluginOptions(), kIdentifier);
    ASSERT_TRUE(app_);
    FsPluginOptions options;
    options.authorizer = authorizer_;
    options.resources = resources_;
    RegisterFsPlugin(*app_, options);
    // Each value is a pair of JSON texts, the allowed paths and then the denied ones, and a denied
    // path wins over an allowed one. Entries may be plain strings or objects with a "path" member.
    // "*" serves the commands that have no scope entry of their own.
    authorizer_->scopes["*"] = {
        "[" + Quote(root_) + ", {\"path\": " + Quote(root_ + "/**") + "}]",
        "[" + Quote(root_ + "/private") + ", " + Quote(root_ + "/private/**") +
            "]"};
  }

  // {path: <p>} with the JSON text of `more` members appended.
  static std::string PathArgs(const std::string& path,
                              const std::string& more = "") {
    // The result is a JavaScript object literal, not strict JSON, since its keys are unquoted:
    // PathArgs("/r/bin", "len: 2") gives {path: "/r/bin", len: 2}.
    return "{path: " + Quote(path) + (more.empty() ? "" : ", " + more) + "}";
  }

  // Takes the path exactly as the page passed it, not the resolved one: a request for
  // root/../outside/secret.txt is refused under that spelling.
  static std::string Refused(const std::string& path) {
    return Err("path not allowed by the file-system scope: " + path);
  }

  util::file::TempDirForTest dir_;
  std::string base_, root_, outside_;
  // Static because the suite hooks that fill and read them run without a fixture object.
  static std::string* saved_data_home_;
  static bool had_data_home_;
};

std::string* FsPluginTest::saved_data_home_ = nullptr;
bool FsPluginTest::had_data_home_ = false;

// 25 is the number of commands listed in the plugin's header, handle and watch commands included.
// Adding or removing a command means changing it here too.
TEST_F(FsPluginTest, EveryCatalogueCommandIsRegistered) {
  EXPECT_EQ(testing::ExpectCatalogueCommandsRegistered(*app_, "fs"), 25u);
}

TEST_F(FsPluginTest, FileAndFolderCommandsInsideTheScope) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  // Made natively as a fixture for the steps below, which read through the link and later remove
  // it.
  ASSERT_EQ(symlink((root_ + "/a.txt").c_str(), (root_ + "/link").c_str()), 0);
  const std::string d = root_ + "/d";
  // The steps form one sequence, each relying on what earlier ones left. "bin" goes from [0,255,7]
  // to [0,255,7,1] by the append; the createNew and [256] writes must leave it alone, so
  // truncating to 2 gives [0,255]. Had the bad write emptied it first, truncating would have given
  // [0,0]. The folder's size of 12 is the UTF-8 length of the text in t.txt, where "é" takes two
  // bytes. Repeating a recursive mkdir on an existing folder succeeds.
  const testing::InvokeCase steps[] = {
      {"mkdir", PathArgs(d + "/e", "options: {recursive: true}"), Ok("null")},
      {"mkdir", PathArgs(d + "/e", "options: {recursive: true}"), Ok("null")},
      {"write_text_file",
       "{path: " + Quote(d + "/e/t.txt") + R"(, data: "h\u00e9llo\nworld"})",
       Ok("null")},
      {"read_text_file", PathArgs(d + "/e/t.txt"),
       Ok(Quote("h\xc3\xa9llo\nworld"))},
      {"exists", PathArgs(d + "/e/t.txt"), Ok("true")},
      {"exists", PathArgs(root_ + "/none"), Ok("false")},
      {"write_file", "{path: " + Quote(root_ + "/bin") + ", data: [0, 255, 7]}",
       Ok("null")},
      {"write_file",
       "{path: " + Quote(root_ + "/bin") +
           ", data: [1], options: {append: true}}",
       Ok("null")},
      {"read_file", PathArgs(root_ + "/bin"), Ok("[0,255,7,1]")},
      {"write_file",
       "{path: " + Quote(root_ + "/bin") +
           ", data: [1], options: {createNew: true}}",
       Err("cannot open " + root_ + "/bin: File exists")},
      {"write_file", "{path: " + Quote(root_ + "/bin") + ", data: [256]}",
       Err("invalid argument `data` of command `plugin:fs|write_file`: "
           "expected an array of bytes")},
      {"truncate", PathArgs(root_ + "/bin", "len: 2"), Ok("null")},
      {"read_file", PathArgs(root_ + "/bin"), Ok("[0,255]")},
      {"size", PathArgs(root_ + "/bin"), Ok("2")},
      {"size", PathArgs(d), Ok("12")},
      {"copy_file",
       "{fromPath: " + Quote(root_ + "/bin") +
           ", toPath: " + Quote(d + "/bin2") + "}",
       Ok("null")},
      {"read_file", PathArgs(d + "/bin2"), Ok("[0,255]")},
      {"copy_file",
       "{fromPath: " + Quote(root_ + "/bin") +
           ", toPath: " + Quote(root_ + "/bin") + "}",
       Err("cannot copy a file onto itself: " + root_ + "/bin")},
      {"rename",
       "{oldPath: " + Quote(d + "/bin2") +
           ", newPath: " + Quote(root_ + "/bin3") + "}",
       Ok("null")},
      {"exists", PathArgs(d + "/bin2"), Ok("false")},
      {"read_dir", PathArgs(d),
       Ok(R"([{"name":"e","isDirectory":true,"isFile":false,"isSymlink":false}])")},
      {"read_text_file", PathArgs(root_ + "/link"), Ok(R"("alpha")")},
      {"remove", PathArgs(d),
       Err("cannot remove " + d + ": Directory not empty")},
      {"remove", PathArgs(d, "options: {recursive: true}"), Ok("null")},
      {"exists", PathArgs(d), Ok("false")},
      // Removing a link removes the link, not what it leads to.
      {"remove", PathArgs(root_ + "/link"), Ok("null")},
      {"exists", PathArgs(root_ + "/a.txt"), Ok("true")},
      {"read_text_file", PathArgs(root_ + "/none"),
       Err("cannot open " + root_ + "/none: No such file or directory")},
  };
  ExpectAnswers(*main, steps, "plugin:fs|");
  // These bytes came from bin by way of copy_file and rename. The explicit length is needed
  // because the literal starts with a NUL, which would otherwise end it at once.
  EXPECT_EQ(ReadNative(root_ + "/bin3"), std::string("\0\xff", 2));

  // File information, for a file and for a link to it.
  ASSERT_EQ(symlink((root_ + "/a.txt").c_str(), (root_ + "/link").c_str()), 0);
  // Goes through the page's own API and reduces the answer to five fields in a fixed order. The
  // modification time is only tested for being positive, as its value cannot be known in advance.
  auto info = [&](const char* command, const std::string& path) {
    return Await(*main, std::string(kPageGlobalName) + ".fs." + command + "(" +
                            Quote(path) +
                            ").then((s) => [s.isFile, s.isDirectory, "
                            "s.isSymlink, s.size, s.mtime > 0])");
  };
  // stat follows the link, so it reports a regular file with the 5 bytes of "alpha".
  EXPECT_EQ(info("stat", root_ + "/link"), Ok("[true,false,false,5,true]"));
  // lstat describes the link itself, whose size is the length of the target path it stores: root_
  // plus the 6 characters of "/a.txt".
  EXPECT_EQ(
      info("lstat", root_ + "/link"),
      Ok("[false,false,true," + std::to_string(root_.size() + 6) + ",true]"));
  // A folder's own size depends on the file system, so only the text in front of it is compared; a
  // find result of 0 means the answer starts with it.
  EXPECT_EQ(
      info("stat", root_).find(R"({"ok":true,"value":[false,true,false,)"), 0u)
      << info("stat", root_);
}

// A FIFO in the scope (or a link to one) would block whoever opens it until
// another process opened its other end: every command that opens files
// refuses it at once, and the commands after it still answer.
TEST_F(FsPluginTest, FifosInTheScopeAreRefusedWithoutWaiting) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  const std::string pipe = root_ + "/pipe";
  // Nothing in this test opens the other end, so a blocking open for reading alone or writing
  // alone would not return.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(symlink(pipe.c_str(), (root_ + "/pipe-link").c_str()), 0);
  // The message carries the path as given, which is why the steps that go through pipe-link expect
  // the link's name instead.
  const std::string not_a_file = Err("not a file: " + pipe);
  // Both ends of copy_file are tried with the pipe. With the pipe as source, the refusal must come
  // before the destination is created, which the last step checks by finding no "c".
  const testing::InvokeCase steps[] = {
      {"read_file", PathArgs(pipe), not_a_file},
      {"read_text_file", PathArgs(pipe), not_a_file},
      {"read_file", PathArgs(root_ + "/pipe-link"),
       Err("not a file: " + root_ + "/pipe-link")},
      {"write_file", "{path: " + Quote(pipe) + ", data: [1]}", not_a_file},
      {"write_text_file", "{path: " + Quote(pipe) + ", data: 'x'}", not_a_file},
      {"copy_file",
       "{fromPath: " + Quote(pipe) + ", toPath: " + Quote(root_ + "/c") + "}",
       not_a_file},
      {"copy_file",
       "{fromPath: " + Quote(root_ + "/a.txt") + ", toPath: " + Quote(pipe) +
           "}",
       not_a_file},
      // These run on the main thread, which must not wait either.
      {"open", PathArgs(pipe), not_a_file},
      {"open", PathArgs(pipe, "options: {write: true}"), not_a_file},
      {"create", PathArgs(pipe), not_a_file},
      {"read_text_file_lines", PathArgs(pipe), not_a_file},
      // The pipe is still there to be looked at, and the file thread free.
      {"exists", PathArgs(pipe), Ok("true")},
      {"read_text_file", PathArgs(root_ + "/a.txt"), Ok(R"("alpha")")},
      {"exists", PathArgs(root_ + "/c"), Ok("false")},
  };
  ExpectAnswers(*main, steps, "plugin:fs|");
}

// Every path goes through the scope before it is touched: "..", links out
// of it, absolute paths beside it, deny entries, hidden entries and grants
// without any path are refused, naming the refusal.
TEST_F(FsPluginTest, PathsOutsideTheScopeAreRefused) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  const std::string secret = outside_ + "/secret.txt";
  // The text starts with an allowed prefix but resolves to the folder beside root, so comparing
  // prefixes without resolving would let it through.
  const std::string via_dots = root_ + "/../outside/secret.txt";
  const std::string via_link = root_ + "/out-link/secret.txt";
  // One allowed and one hidden file in the same folder: removing it recursively must fail on .h.
  // The 2 bytes of ok.txt plus the 5 of a.txt also make up the 7 that size reports for root
  // further down; the one-byte files .h, .hidden and private/p.txt add nothing.
  dir_.Write("root/mixed/ok.txt", "ok");
  dir_.Write("root/mixed/.h", "h");
  // Commands with two paths need both in scope: rename is refused for its target, copy_file for
  // its source. The last two cases fail earlier, while the path is still being made absolute, and
  // so get other messages.
  const testing::InvokeCase cases[] = {
      {"read_text_file", PathArgs(secret), Refused(secret)},
      {"read_text_file", PathArgs(via_dots), Refused(via_dots)},
      {"read_text_file", PathArgs(via_link), Refused(via_link)},
      {"read_file", PathArgs(root_ + "/private/p.txt"),
       Refused(root_ + "/private/p.txt")},
      {"read_text_file", PathArgs(root_ + "/.hidden"),
       Refused(root_ + "/.hidden")},
      {"exists", PathArgs(secret), Refused(secret)},
      {"stat", PathArgs(secret), Refused(secret)},
      {"lstat", PathArgs(via_link), Refused(via_link)},
      {"size", PathArgs(outside_), Refused(outside_)},
      {"read_dir", PathArgs(root_ + "/private"), Refused(root_ + "/private")},
      {"read_text_file_lines", PathArgs(secret), Refused(secret)},
      {"write_text_file",
       "{path: " + Quote(root_ + "/out-link/new.txt") + ", data: \"x\"}",
       Refused(root_ + "/out-link/new.txt")},
      {"write_file", "{path: " + Quote(secret) + ", data: [1]}",
       Refused(secret)},
      {"truncate", PathArgs(secret), Refused(secret)},
      {"mkdir", PathArgs(outside_ + "/made"), Refused(outside_ + "/made")},
      {"mkdir", PathArgs(root_ + "/private/x/y", "options: {recursive: true}"),
       Refused(root_ + "/private/x/y")},
      {"remove", PathArgs(secret), Refused(secret)},
      {"remove", PathArgs(root_ + "/mixed", "options: {recursive: true}"),
       Refused(root_ + "/mixed/.h")},
      {"rename",
       "{oldPath: " + Quote(root_ + "/a.txt") +
           ", newPath: " + Quote(outside_ + "/a.txt") + "}",
       Refused(outside_ + "/a.txt")},
      {"copy_file",
       "{fromPath: " + Quote(secret) + ", toPath: " + Quote(root_ + "/copy") +
           "}",
       Refused(secret)},
      {"open", PathArgs(secret), Refused(secret)},
      {"create", PathArgs(outside_ + "/new"), Refused(outside_ + "/new")},
      {"watch", "{paths: [" + Quote(outside_) + "], onEvent: 1}",
       Refused(outside_)},
      {"read_text_file", PathArgs("a.txt"),
       Err("path must be absolute or relative to a base directory: a.txt")},
      {"read_text_file", PathArgs("a.txt", "options: {baseDir: \"nowhere\"}"),
       Err("unknown base directory: \"nowhere\"")},
  };
  ExpectAnswers(*main, cases, "plugin:fs|");
  // Nothing was touched.
  EXPECT_EQ(ReadNative(secret), "secret");
  // Where out-link/new.txt would have landed had the write followed the link.
  EXPECT_FALSE(ExistsNative(outside_ + "/new.txt"));
  EXPECT_FALSE(ExistsNative(outside_ + "/made"));
  EXPECT_FALSE(ExistsNative(outside_ + "/a.txt"));
  // The refused rename must leave its source in place, although the source itself was in scope.
  EXPECT_TRUE(ExistsNative(root_ + "/a.txt"));
  EXPECT_TRUE(ExistsNative(root_ + "/private/p.txt"));
  // Survives because the recursive remove is refused before it deletes anything, not when it comes
  // upon .h halfway through.
  EXPECT_TRUE(ExistsNative(root_ + "/mixed/ok.txt"));

  // A folder's size counts only what the scope lets the page see: not the
  // denied folder, the hidden file or what the link leads to.
  EXPECT_EQ(Invoke(*main, "plugin:fs|size", PathArgs(root_)), Ok("7"));

  // A grant without any path allows none.
  authorizer_->scopes["plugin:fs|read_file"] = {};
  // An entry for the command itself replaces "*" instead of adding to it: "*" still allows a.txt,
  // yet the empty entry refuses it.
  EXPECT_EQ(Invoke(*main, "plugin:fs|read_file", PathArgs(root_ + "/a.txt")),
            Refused(root_ + "/a.txt"));
}

TEST_F(FsPluginTest, BaseDirectoriesAndTopLevelScopes) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  // Only the parent is made here. The first case creates the application's folder with a mkdir
  // that is not recursive, which would fail without it.
  ASSERT_EQ(mkdir((base_ + "/xdg-data").c_str(), 0700), 0);
  const std::string app_data = base_ + "/xdg-data/" + kIdentifier;
  authorizer_->scopes["*"] = {
      R"([{"path": "$APPDATA"}, {"path": "$APPDATA/*"}])", "null"};
  const std::string in_app = "options: {baseDir: \"appdata\"}";
  // An empty path with a baseDir means the base folder itself. Reading cfg.json back by its
  // absolute path shows where the relative write went. The listing is compared as exact text, so
  // the order of its entries counts too.
  const testing::InvokeCase cases[] = {
      {"mkdir", PathArgs("", in_app), Ok("null")},
      {"write_text_file", "{path: \"cfg.json\", data: \"{}\", " + in_app + "}",
       Ok("null")},
      {"read_text_file", PathArgs(app_data + "/cfg.json"), Ok(R"("{}")")},
      {"mkdir", PathArgs("sub", in_app), Ok("null")},
      // "$APPDATA/*" reaches the folder's own entries only.
      {"write_text_file", "{path: \"sub/x\", data: \"x\", " + in_app + "}",
       Refused("sub/x")},
      {"read_text_file", PathArgs("../escape", in_app), Refused("../escape")},
      {"read_text_file", PathArgs(app_data + "/cfg.json", in_app),
       Err("path must be relative to its base directory: " + app_data +
           "/cfg.json")},
      {"read_dir", PathArgs("", in_app),
       Ok(R"([{"name":"cfg.json","isDirectory":false,"isFile":true,"isSymlink":false},)"
          R"({"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false}])")},
  };
  ExpectAnswers(*main, cases, "plugin:fs|");
  EXPECT_EQ(ReadNative(app_data + "/cfg.json"), "{}");
  // The folder sub does exist by now, so it was the scope and not a missing parent that stopped
  // this write.
  EXPECT_FALSE(ExistsNative(app_data + "/sub/x"));
}

TEST_F(FsPluginTest, OpenFilesBelongToTheirPage) {
  auto main = Open("main");
  auto other = Open("other");
  ASSERT_TRUE(main && other);
  const std::string page = std::string(kPageGlobalName);
  // Five bytes are written, then a seek to 1 and a read of 3 give [2,3,4]. After truncating from 5
  // to 2 and seeking to the end, a read has nothing left and answers null, which is how the page
  // API reports the end of the file.
  EXPECT_EQ(
      Await(*main,
            "(async () => { const fs = " + page +
                ".fs;"
                "const f = await fs.create(" +
                Quote(root_ + "/h.bin") +
                ");"
                "const n = await f.write(new Uint8Array([1, 2, 3, 4, 5]));"
                "const at = await f.seek(1, fs.SeekMode.Start);"
                "const buf = new Uint8Array(3);"
                "const got = await f.read(buf);"
                "const size = (await f.stat()).size;"
                "await f.truncate(2);"
                "const cut = (await f.stat()).size;"
                "await f.seek(0, fs.SeekMode.End);"
                "const end = await f.read(new Uint8Array(4));"
                "window.__rid = f.rid;"
                "return [n, at, got, Array.from(buf), size, cut, end]; })()"),
      Ok("[5,1,3,[2,3,4],5,2,null]"));
  EXPECT_EQ(ReadNative(root_ + "/h.bin"), std::string("\x01\x02", 2));

  // Opened read-only by default; another page cannot reach the handle.
  std::string rid = Await(*main, page + ".fs.open(" + Quote(root_ + "/a.txt") +
                                     ").then((f) => f.rid)");
  // Takes the number out of {"ok":true,"value":N} and turns it back into text, ready to be pasted
  // into the argument literals below.
  rid = ParseJson(rid)["value"].ToCompactString();
  // The other page gets the same answer as for a rid that does not exist, so it cannot tell that
  // the handle is there.
  EXPECT_EQ(Invoke(*other, "plugin:fs|read", "{rid: " + rid + ", len: 5}"),
            Err("file not found: " + rid));
  // The bytes are "alpha" from its first letter: the other page's attempt has not moved the file
  // position.
  EXPECT_EQ(Invoke(*main, "plugin:fs|read", "{rid: " + rid + ", len: 5}"),
            Ok(R"({"bytes":[97,108,112,104,97],"count":5})"));
  // The rid is valid and the command permitted; the write fails because the descriptor was opened
  // for reading only.
  EXPECT_EQ(Invoke(*main, "plugin:fs|write", "{rid: " + rid + ", data: [1]}"),
            Err("cannot write: Bad file descriptor"));

  // Handles and options the commands cannot use.
  const std::string a = root_ + "/a.txt";
  // An offset of -9 passes the whence check and is turned down by the system call instead. The
  // line reader's command is given a live rid of another kind and treats it as not found.
  // Truncating needs write or append, as reading alone, the default, is not enough.
  const testing::InvokeCase cases[] = {
      {"seek", "{rid: " + rid + ", offset: 0, whence: 3}",
       Err("whence must be 0 (start), 1 (current) or 2 (end)")},
      {"seek", "{rid: " + rid + ", offset: -9, whence: 0}",
       Err("cannot seek: Invalid argument")},
      {"read", "{rid: 999999, len: 1}", Err("file not found: 999999")},
      {"read_text_file_lines_next", "{rid: " + rid + "}",
       Err("resource not found: " + rid)},
      {"open", PathArgs(a, "options: {read: false}"),
       Err("open needs read, write or append")},
      {"open", PathArgs(a, "options: {truncate: true}"),
       Err("truncate and create need write or append")},
  };
  ExpectAnswers(*main, cases, "plugin:fs|");

  // A page cannot close another's handle either. That the owner's close succeeds next shows that
  // the handle was still open.
  EXPECT_EQ(Invoke(*other, "plugin:resources|close", "{rid: " + rid + "}"),
            Err("resource not found: " + rid));
  EXPECT_EQ(Invoke(*main, "plugin:resources|close", "{rid: " + rid + "}"),
            Ok("null"));
  EXPECT_EQ(Invoke(*main, "plugin:fs|fstat", "{rid: " + rid + "}"),
            Err("file not found: " + rid));

  // The core resources still close through the same command.
  std::string image =
      ParseJson(Invoke(*main, "plugin:image|new",
                       "{rgba: [1, 2, 3, 4], width: 1, height: 1}"))["value"]
          .ToCompactString();
  // Images and files share one table, so the common close command must go on working for both
  // kinds.
  EXPECT_EQ(Invoke(*main, "plugin:resources|close", "{rid: " + image + "}"),
            Ok("null"));
  EXPECT_EQ(Invoke(*main, "plugin:image|size", "{rid: " + image + "}"),
            Err("image not found: " + image));

  // Opening for writing needs the write grant, with the path in its scope.
  const std::string open_write = "plugin:fs|open";
  // The truncate option makes an opening that came too early visible: the file would lose its text
  // even if the command then failed.
  const std::string args =
      PathArgs(root_ + "/a.txt", "options: {write: true, truncate: true}");
  const std::string refused = Err(
      "opening for writing needs the write permission for this path: " + root_ +
      "/a.txt");
  // First way to lack the permission: "plugin:fs|write" is refused altogether, while
  // "plugin:fs|open" itself remains allowed.
  authorizer_->refused.insert("plugin:fs|write");
  EXPECT_EQ(Invoke(*main, open_write, args), refused);
  authorizer_->refused.clear();
  // Second way: the write command is allowed, but only for paths below outside_, which a.txt is
  // not.
  authorizer_->scopes["plugin:fs|write"] = {"[" + Quote(outside_ + "/**") + "]",
                                            "null"};
  EXPECT_EQ(Invoke(*main, open_write, args), refused);
  // Still intact after both refusals, so the permission is asked for before the file is opened
  // with truncation.
  EXPECT_EQ(ReadNative(root_ + "/a.txt"), "alpha");
  // Without an entry of its own the write command falls back to "*", which covers a.txt, and the
  // same arguments now succeed.
  authorizer_->scopes.erase("plugin:fs|write");
  EXPECT_TRUE(ParseJson(Invoke(*main, open_write, args))["ok"].AsBoolean());
  // Emptied by the opening alone; nothing has been written through the handle.
  EXPECT_EQ(ReadNative(root_ + "/a.txt"), "");
}

TEST_F(FsPluginTest, PageApiReadsTextLinesAndBytes) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  // Covers a CRLF ending, an empty line, an invalid UTF-8 byte and a last line without a newline.
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and "ee" would become part of it.
  dir_.Write("root/lines.txt",
             "one\r\ntwo\n\nthr\xff"
             "ee");
  const std::string fs = std::string(kPageGlobalName) + ".fs";
  // The four lines come without their endings, the empty one is kept, and the \xff byte arrives as
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(Await(*main,
                  "(async () => { const out = [];"
                  "for await (const line of await " +
                      fs + ".readTextFileLines(" + Quote(root_ + "/lines.txt") +
                      ")) out.push(line);"
                      "return out; })()"),
            Ok("[\"one\",\"two\",\"\"," +
               Quote("thr\xef\xbf\xbd"
                     "ee") +
               "]"));
  // Checks the type as well as the values: the raw command answers a plain array of numbers, while
  // the page API hands out a Uint8Array.
  EXPECT_EQ(
      Await(*main,
            fs + ".writeFile(" + Quote(root_ + "/w.bin") +
                ", new Uint8Array([9, 8])).then(() => " + fs + ".readFile(" +
                Quote(root_ + "/w.bin") +
                ")).then((b) => [b instanceof Uint8Array, Array.from(b)])"),
      Ok("[true,[9,8]]"));
  EXPECT_EQ(Await(*main, fs + ".writeTextFile(" + Quote(root_ + "/t.txt") +
                             ", 'z\u00fc').then(() => " + fs +
                             ".readTextFile(" + Quote(root_ + "/t.txt") + "))"),
            Ok(Quote("z\xc3\xbc")));
  // The page API passes the command's refusal on with its text unchanged.
  EXPECT_EQ(Await(*main, fs + ".readTextFile(" +
                             Quote(outside_ + "/secret.txt") + ")"),
            Refused(outside_ + "/secret.txt"));
}

TEST_F(FsPluginTest, WatchesReportChangesInsideTheScope) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  ASSERT_EQ(mkdir((root_ + "/w").c_str(), 0700), 0);
  const std::string fs = std::string(kPageGlobalName) + ".fs";
  // Two watches on one folder: the first reports events singly and covers subfolders, the second
  // gathers them for 50 ms. Both are awaited before any file is written, so that no change comes
  // too early to be seen. The stop functions are kept on window for the end of the test.
  EXPECT_EQ(
      Await(*main,
            "(window.__events = [], window.__batches = [], " + fs +
                ".watchImmediate(" + Quote(root_ + "/w") +
                ", (e) => window.__events.push(e), {recursive: true}))"
                ".then((stop) => { window.__stop = stop; return " +
                fs + ".watch(" + Quote(root_ + "/w") +
                ", (b) => window.__batches.push(b), {delayMs: 50}); })"
                ".then((stop) => { window.__stop2 = stop; return true; })"),
      Ok("true"));
  // A hidden file is outside the scope: never reported.
  dir_.Write("root/w/.hidden", "h");
  // Written after .hidden on purpose: waiting for this file's event gives one for the hidden file
  // the chance to show up before its absence is checked.
  dir_.Write("root/w/new.txt", "n");
  const std::string created = root_ + "/w/new.txt";
  std::string events;
  // Events reach the page only while the main loop runs, so the condition is polled from inside
  // it.
  EXPECT_TRUE(RunMainLoopUntil([&] {
    events = Eval(*main, "JSON.stringify(window.__events)");
    return events.find(created) != std::string::npos;
  })) << events;
  // The quotes are escaped because the text is encoded twice: once by JSON.stringify in the page
  // and again as the string that Eval returns.
  EXPECT_NE(events.find(R"(\"type\":\"create\")"), std::string::npos) << events;
  EXPECT_EQ(events.find(".hidden"), std::string::npos) << events;
  std::string batches;
  EXPECT_TRUE(RunMainLoopUntil([&] {
    batches = Eval(*main, "JSON.stringify(window.__batches)");
    return batches.find(created) != std::string::npos;
  })) << batches;
  // After the quote of the outer encoding come two brackets, one for the list of batches and one
  // for the first batch, so the delayed callback received an array and not a single event.
  EXPECT_EQ(batches.substr(0, 3), "\"[[") << batches;

  // A folder made later inside a recursive watch is watched too.
  ASSERT_EQ(mkdir((root_ + "/w/sub").c_str(), 0700), 0);
  // Waiting for the folder's own event first shows that the watch has noticed it before a file is
  // put inside.
  EXPECT_TRUE(RunMainLoopUntil([&] {
    return Eval(*main, "JSON.stringify(window.__events)")
               .find(root_ + "/w/sub") != std::string::npos;
  }));
  const std::string nested = root_ + "/w/sub/deep.txt";
  // The file is written again on each poll, because the watch on sub may be set up only after the
  // first write, and that one would then go unreported.
  bool seen = RunMainLoopUntil([&] {
    dir_.Write("root/w/sub/deep.txt", "d");
    return Eval(*main, "JSON.stringify(window.__events)").find(nested) !=
           std::string::npos;
  });
  EXPECT_TRUE(seen);

  // Ends both watches, one after the other, while the page is still open.
  EXPECT_EQ(Await(*main, "window.__stop().then(() => window.__stop2())"),
            Ok("null"));
  // A rid with no watch of this page behind it is answered with an error, not with a silent null.
  EXPECT_EQ(Invoke(*main, "plugin:fs|unwatch", "{rid: 1}"),
            Err("resource not found: 1"));
}

}  // namespace
}  // namespace webshell

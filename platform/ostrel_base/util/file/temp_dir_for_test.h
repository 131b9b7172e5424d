// A fresh directory for one test, removed with its content afterwards; the
// folders of a death test's child, which ends past every destructor; and a
// home of the test program's own. Only for tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace util::file {

// Removes `path` with everything in it. Tests take permissions away; they
// are given back first so that everything goes.
inline void RemoveTreeForTest(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(),
                                   std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path, ec);
  // A folder that stays is named with what is still in it: the test run's
  // own listing of what was left names only the folder, not whose files
  // kept it (a process of the test still writing there, as a rule).
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    std::string left;
    int shown = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator() &&
         shown < 8;
         it.increment(ec), ++shown) {
      left += " " + it->path().lexically_relative(path).string();
    }
    std::fprintf(stderr, "test folder %s not removed; still in it:%s\n",
                 path.c_str(), left.c_str());
  }
}

namespace internal {

// A death test's child ends with _exit (or is killed) past every destructor,
// and the "threadsafe" style even runs the test's set-up once more there:
// what such a child makes goes into a folder named for its parent test
// process, which the parent removes after each of its own folders and when
// it ends. The children are done by then: a death test waits for its child.
class ChildFoldersForTest {
 public:
  static ChildFoldersForTest& Get() {
    static ChildFoldersForTest folders;
    return folders;
  }

  // Where this process makes its temporary folders.
  std::filesystem::path Parent() const {
    if (!InChild())
      return Temp();
    const std::filesystem::path parent =
        FolderOf(parent_pid_ != 0 ? parent_pid_ : owner_);
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    return parent;
  }

  // Removes what this process's children left; nothing in a child.
  void RemoveChildrensFolders() const {
    if (!InChild())
      RemoveTreeForTest(FolderOf(::getpid()));
  }

  ~ChildFoldersForTest() { RemoveChildrensFolders(); }

 private:
  ChildFoldersForTest() : owner_(::getpid()) {
    // The "threadsafe" child is this program started again with the flag
    // below; the "fast" one is a fork, told apart by its process id.
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(cmdline),
                           std::istreambuf_iterator<char>()};
    if (text.find("--gtest_internal_run_death_test") != std::string::npos)
      parent_pid_ = ::getppid();
  }

  bool InChild() const { return parent_pid_ != 0 || ::getpid() != owner_; }

  static std::filesystem::path Temp() {
    std::error_code ec;
    return std::filesystem::temp_directory_path(ec);
  }
  std::filesystem::path FolderOf(pid_t pid) const {
    return Temp() / ("tavelin_test_children_" + std::to_string(pid));
  }

  pid_t owner_;
  // Set in a started-again child; a forked one keeps its parent's owner_.
  pid_t parent_pid_ = 0;
};

// Made while the program's statics are, so that a program that starts a
// child before it makes a folder of its own still removes the child's.
inline const bool kChildFoldersForTestMade = (ChildFoldersForTest::Get(), true);

// The TempDirForTest folders alive in this process, for a program that ends
// past their destructors (below). Never destroyed: folders go on being
// dropped from it while the statics are.
class LiveFoldersForTest {
 public:
  static LiveFoldersForTest& Get() {
    static auto* folders = new LiveFoldersForTest;
    return *folders;
  }
  void Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.insert(path);
  }
  void Drop(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.erase(path);
  }
  std::set<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(paths_, {});
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

// HOME and the XDG base folders of a test program: folders of a fresh
// temporary one, set before main and removed with everything in them when
// the program ends. Whatever a test reaches that writes to the user's home
// (the device key, the data and cache folders, the tools and toolkits it
// starts) stays there, with or without a tree of the test's own. A child
// the program starts (a death test's, a peer it runs) is given the same
// folders in its environment and leaves them to the program.
class PrivateHomeForTest {
 public:
  static PrivateHomeForTest& Get() {
    static PrivateHomeForTest home;
    return home;
  }

  // Empty in a child, and when the folder could not be made.
  const std::string& root() const { return root_; }

  // Removes, besides the home, the TempDirForTest folders still alive (a
  // suite's folder that is never deleted, one a static holds) and what the
  // program's children left: the program is at its end, and nothing of its
  // run stays in the temporary folder.
  ~PrivateHomeForTest() {
    if (root_.empty() || ::getpid() != owner_)
      return;
    for (const std::string& path : LiveFoldersForTest::Get().Take())
      RemoveTreeForTest(path);
    ChildFoldersForTest::Get().RemoveChildrensFolders();
    RemoveTreeForTest(root_);
  }

 private:
  static constexpr char kOwnerVariable[] = "TAVELIN_TEST_HOME_OWNER";

  PrivateHomeForTest() : owner_(::getpid()) {
    if (const char* owner = ::getenv(kOwnerVariable);
        owner && std::to_string(owner_) != owner) {
      return;  // the program's child: its folders are the program's
    }
    std::error_code ec;
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "tavelin_test_home_XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return;
    root_ = pattern;
    for (const auto& [name, path] : Variables()) {
      std::filesystem::create_directories(path, ec);
      std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
      ::setenv(name, path.c_str(), 1);
    }
    ::setenv(kOwnerVariable, std::to_string(owner_).c_str(), 1);
  }

 public:
  // The variables set above and their folders; empty when root() is.
  std::vector<std::pair<const char*, std::string>> Variables() const {
    std::vector<std::pair<const char*, std::string>> variables;
    if (root_.empty())
      return variables;
    for (const auto& [name, folder] :
         {std::pair<const char*, const char*>{"HOME", "home"},
          {"XDG_DATA_HOME", "home/.local/share"},
          {"XDG_STATE_HOME", "home/.local/state"},
          {"XDG_CONFIG_HOME", "home/.config"},
          {"XDG_CACHE_HOME", "home/.cache"},
          {"XDG_RUNTIME_DIR", "runtime"}}) {
      variables.emplace_back(name, root_ + "/" + folder);
    }
    return variables;
  }

 private:
  pid_t owner_;
  std::string root_;
};

// Made while the program's statics are, before any test (or thread) reads
// the environment; a program that includes this header gets one.
inline const bool kPrivateHomeForTestMade = (PrivateHomeForTest::Get(), true);

}  // namespace internal

// The folder a test makes its temporary folders in: the shared temporary
// folder, or in a death test's child the one its parent removes.
inline std::filesystem::path TempParentForTest() {
  return internal::ChildFoldersForTest::Get().Parent();
}

// A folder `name` that lasts as long as the test program (in the folder of
// its home), for a setting that a test cannot give back: what runs after the
// test writes there rather than make the test's folder again once it is
// gone. Empty in a child of the program.
inline std::string ProgramFolderForTest(std::string_view name) {
  const std::string& root = internal::PrivateHomeForTest::Get().root();
  if (root.empty())
    return {};
  const std::string path = root + "/" + std::string(name);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return path;
}

// The program's HOME and XDG base folders (variable, folder) as set before
// main; empty in a child of the program.
inline std::vector<std::pair<const char*, std::string>>
ProgramHomeVariablesForTest() {
  return internal::PrivateHomeForTest::Get().Variables();
}

// Removes what the children of this process made there; nothing in a child.
inline void RemoveChildFoldersForTest() {
  internal::ChildFoldersForTest::Get().RemoveChildrensFolders();
}

// For a program that ends with _exit while it still holds folders (a
// benchmark leaves its runtime and peers to the process's end): removes every
// TempDirForTest folder still alive and the program's own home, so that
// nothing of the run stays in the temporary folder. Call it last.
inline void RemoveFoldersBeforeExitForTest() {
  for (const std::string& path : internal::LiveFoldersForTest::Get().Take())
    RemoveTreeForTest(path);
  RemoveChildFoldersForTest();
  const std::string& home = internal::PrivateHomeForTest::Get().root();
  if (!home.empty())
    RemoveTreeForTest(home);
}

// A fresh folder named `prefix` and six random characters, made where
// TempParentForTest says; empty if it could not be made.
inline std::string MakeTempDirForTest(std::string_view prefix) {
  std::string pattern =
      (TempParentForTest() / (std::string(prefix) + "XXXXXX")).string();
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

class TempDirForTest {
 public:
  TempDirForTest() : path_(MakeTempDirForTest("tavelin_test_")) {
    if (!path_.empty())
      internal::LiveFoldersForTest::Get().Add(path_);
  }
  ~TempDirForTest() {
    if (!path_.empty()) {
      internal::LiveFoldersForTest::Get().Drop(path_);
      RemoveTreeForTest(path_);
    }
    RemoveChildFoldersForTest();
  }
  TempDirForTest(const TempDirForTest&) = delete;
  TempDirForTest& operator=(const TempDirForTest&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(std::string_view name) const {
    return path_ + "/" + std::string(name);
  }

  // Writes `content` to `name` (parents created) and returns the full path.
  std::string Write(std::string_view name, std::string_view content) const {
    const std::string path = Path(name);
    std::error_code ec;
    std::filesystem::create_directories(
        std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
  }

 private:
  std::string path_;
};

}  // namespace util::file

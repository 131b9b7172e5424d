// The real executable serving a package entry that inflates far beyond the
// package: the page reads it through while the shell may allocate no block
// anywhere near the entry's size, that is the entry is streamed to the page
// and never held whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/file/file_zipper.h"
#include "base/threading/looper_test_util.h"
#include "util/scoped_env_for_test.h"
#include "webshell/testing/xvfb_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CONTENT_MEMORY_SANITIZER_OPTIONS "ASAN_OPTIONS"
#elif __has_feature(thread_sanitizer)
#define CONTENT_MEMORY_SANITIZER_OPTIONS "TSAN_OPTIONS"
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define CONTENT_MEMORY_SANITIZER_OPTIONS "ASAN_OPTIONS"
#elif defined(__SANITIZE_THREAD__)
#define CONTENT_MEMORY_SANITIZER_OPTIONS "TSAN_OPTIONS"
#endif

namespace tavelin::content {
namespace content_memory_test {
namespace {

namespace fs = std::filesystem;

#ifdef CONTENT_MEMORY_SANITIZER_OPTIONS
// The bound on any one block the shell allocates. Holding the entry whole
// in a buffer, sized at once or grown as it fills, takes one block of the
// entry's size (256 MiB here); the shell's other blocks are at most a few
// MiB (its allocator's statistics of this start: none over 4 MiB). A bound
// on a block, unlike the process's resident size or its heap, is the same
// however busy the machine is: the engine's own queue of what the page has
// yet to take, which grows when its process is slow to be scheduled, is
// many small blocks.
constexpr int kLargestBlockMiB = 64;

// The size the page sets the main window to once it has read the whole
// entry: far from the window's own 1200x800, so it cannot be mistaken.
constexpr int kDoneWidth = 1013;
constexpr int kDoneHeight = 717;

// Stands in for the launch page: reads the entry through, throwing it away,
// and says so through the window's size only when every byte came.
constexpr char kReaderPage[] = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Tavelin</title></head>
<body><p id="state">Reading</p><script>
(async () => {
  const want = Number(await (await fetch("size.txt")).text());
  const response = await fetch("big.bin");
  const reader = response.body.getReader();
  let n = 0;
  for (;;) {
    const {done, value} = await reader.read();
    if (done) break;
    n += value.length;
  }
  document.getElementById("state").textContent = "read " + n;
  if (n === want) {
    await window.__WEBSHELL__.invoke("plugin:window|set_size",
        {value: {width: 1013, height: 717}});
  }
})();
</script></body></html>
)";

// A loopback port that nothing listens on: the library's connections there
// are refused at once, and nothing leaves the machine.
int ClosedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 9;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// The built-in package with the reader page as its launch page and an
// entry "big.bin" of `size` zeros, zipped into `zip_path`.
bool WritePackage(const fs::path& staging,
                  const fs::path& zip_path,
                  int64_t size) {
  const fs::path built_in =
      fs::path(TAVELIN_EXECUTABLE).parent_path().parent_path() / "share" /
      "tavelin" / "content";
  std::error_code error;
  fs::copy(built_in, staging, fs::copy_options::recursive, error);
  if (error)
    return false;
  std::ofstream(staging / "chat.html") << kReaderPage;
  std::ofstream(staging / "size.txt") << size;
  { std::ofstream(staging / "big.bin"); }
  if (::truncate((staging / "big.bin").c_str(), size) != 0)
    return false;
  base::file::FileZipper::Request request;
  request.zip_path = zip_path.string();
  for (const auto& entry : fs::recursive_directory_iterator(staging)) {
    if (entry.is_regular_file())
      request.files.push_back(entry.path().string());
  }
  fs::create_directories(zip_path.parent_path());
  const bool zipped = base::file::ZipFiles(request) == 0;
  fs::remove_all(staging, error);
  return zipped;
}

// The shell's main window (the one marked TAVELIN_MAIN_WND) has the size
// the reader page gives it when it is done.
bool MainWindowSaysDone(Display* display) {
  const Atom marker = XInternAtom(display, "TAVELIN_MAIN_WND", False);
  ::Window root, parent;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent,
                  &children, &count)) {
    return false;
  }
  bool done = false;
  for (unsigned int i = 0; i < count && !done; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], marker, 0, 1, False, XA_WINDOW,
                           &type, &format, &items, &after, &data) == Success &&
        type == XA_WINDOW && items == 1) {
      XWindowAttributes attributes;
      done = XGetWindowAttributes(display, children[i], &attributes) &&
             attributes.width == kDoneWidth && attributes.height == kDoneHeight;
    }
    if (data)
      XFree(data);
  }
  if (children)
    XFree(children);
  return done;
}

// Windows of the start come and go while they are listed.
int IgnoreVanishedWindow(Display*, XErrorEvent*) {
  return 0;
}

// What the shell wrote, from its sanitizer's report when it made one (the
// block it was refused and who asked for it), else its last lines; at
// most `bytes` of it.
std::string ShellReport(const fs::path& path, size_t bytes) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  const size_t report = text.find("ERROR: ");
  if (report != std::string::npos)
    return text.substr(report, bytes);
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// One start of the shell in a fresh home on a display of its own, serving a
// package whose "big.bin" holds `size` bytes, with its allocator refusing
// (and ending the shell at) any block over kLargestBlockMiB: whether its
// page read the entry through.
bool ReadThroughWithSmallBlocks(int64_t size) {
  std::string error;
  auto display = webshell::testing::TestDisplay::Start(&error);
  EXPECT_TRUE(display) << error;
  if (!display)
    return false;
  const fs::path root = display->root();
  const char* data_home = std::getenv("XDG_DATA_HOME");
  EXPECT_TRUE(data_home);
  if (!data_home)
    return false;
  const fs::path package = fs::path(data_home) / "com.halvenor.tavelin" /
                           "Global" / "Packages" / "content.pkg";
  EXPECT_TRUE(WritePackage(root / "staging", package, size));

  const std::string host =
      "\"127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "\"";
  const std::string hosts = "{\"api\": " + host + ", \"web\": " + host +
                            ", \"long_connection\": " + host +
                            ", \"quic\": " + host + "}";
  // The test environment also names its backend; a document that lacks it
  // is refused and ends the start.
  const std::string test_hosts = "{\"api\": " + host + ", \"web\": " + host +
                                 ", \"long_connection\": " + host +
                                 ", \"quic\": " + host +
                                 ", \"backend\": \"127.0.0.1\"}";
  const fs::path settings = root / "net_settings.json";
  std::ofstream(settings) << "{\"environments\": {\"production\": " << hosts
                          << ", \"test\": " << test_hosts
                          << ", \"pre_release\": " << hosts
                          << "}, \"anycast\": {\"long_connection\": [], "
                             "\"quic\": [], \"api\": []}}";
  std::string executable = TAVELIN_EXECUTABLE;
  char* argv[] = {executable.data(), nullptr};
  const std::string output = (root / "tavelin.out").string();
  pid_t pid = -1;
  {
    // For the started shell only: the cases after this one get the
    // variables back as they were.
    ::util::ScopedEnvForTest net_settings("TAVELIN_NET_SETTINGS",
                                          settings.string());
    // A larger block is refused and the refusal ends the shell with the
    // allocation's stack. The leak check is not what this test looks at.
    const char* options = std::getenv(CONTENT_MEMORY_SANITIZER_OPTIONS);
    ::util::ScopedEnvForTest sanitizer_options(
        CONTENT_MEMORY_SANITIZER_OPTIONS,
        std::string(options ? options : "") +
            ":max_allocation_size_mb=" + std::to_string(kLargestBlockMiB) +
            ":allocator_may_return_null=0:detect_leaks=0");
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    EXPECT_EQ(posix_spawn(&pid, argv[0], &files, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&files);
  }
  if (pid <= 0)
    return false;

  Display* x = XOpenDisplay(display->display().c_str());
  EXPECT_TRUE(x);
  // Xlib has one handler for the process: the toolkit's, if an earlier case
  // started it, goes back after, not Xlib's default that ends the process.
  const XErrorHandler previous = XSetErrorHandler(&IgnoreVanishedWindow);
  // A shell that ended (refused a block) is not waited for.
  bool ended = false;
  const bool done = x &&
                    base::threading::test::WaitUntil(
                        [&] {
                          ended = waitpid(pid, nullptr, WNOHANG) == pid;
                          return ended || MainWindowSaysDone(x);
                        },
                        180000) &&
                    !ended;
  EXPECT_TRUE(done) << "the page did not read " << size << " bytes"
                    << (ended ? ": the shell ended" : " in 180 s") << "\n"
                    << ShellReport(output, 4096);
  if (x)
    XCloseDisplay(x);
  XSetErrorHandler(previous);

  if (!ended) {
    kill(pid, SIGTERM);
    ended = base::threading::test::WaitUntil(
        [&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 30000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return done;
}
#endif

TEST(ContentMemoryTest, EntryInflatingFarBeyondThePackageIsNeverHeldWhole) {
#ifdef CONTENT_MEMORY_SANITIZER_OPTIONS
  // About 256 KiB deflated; four times the block bound.
  constexpr int64_t kLarge = 256ll << 20;
  EXPECT_TRUE(ReadThroughWithSmallBlocks(kLarge));
#else
  GTEST_SKIP() << "the bound on one block is the sanitizer allocator's; "
                  "this build has none";
#endif
}

}  // namespace
}  // namespace content_memory_test
}  // namespace tavelin::content

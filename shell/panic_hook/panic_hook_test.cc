#include "panic_hook/panic_hook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_test_support.h"
#include "log/shell_panic.h"
#include "util/scoped_env_for_test.h"
#include "util/task_runtime.h"
#include "util/thread_name.h"

namespace tavelin::panic_hook {
namespace {

namespace fs = std::filesystem;

TEST(PanicDescriptionTest, HasThreeLinesAndNoFinalLineFeed) {
  EXPECT_EQ(build_panic_description("<unnamed>", "a.cc:1:2", "boom", "info"),
            "Thread '<unnamed>' panicked at a.cc:1:2\nPayload: boom\nInfo: "
            "info");
}

// Names in any of the first three frames keep the symbol lines; without
// them every frame becomes its address and, when known, its file.
TEST(PanicBacktraceTest, UnnamedFramesGiveAddressesAndFiles) {
  const std::vector<void*> frames = {reinterpret_cast<void*>(0x1a2b),
                                     reinterpret_cast<void*>(0x40),
                                     reinterpret_cast<void*>(0x7f00)};
  const struct {
    const char* name;
    std::vector<std::string> symbols;
    std::string expected;
  } cases[] = {
      {"no names anywhere",
       {"/opt/tavelin/tavelin(+0x1a2b) [0x1a2b]", "",
        "/lib/libc.so.6() [0x7f00]"},
       "Frame #0: 0x1a2b\n    File: /opt/tavelin/tavelin\n"
       "Frame #1: 0x40\n"
       "Frame #2: 0x7f00\n    File: /lib/libc.so.6\n"},
      {"a name in the third frame",
       {"/opt/tavelin/tavelin(+0x1a2b) [0x1a2b]", "",
        "/lib/libc.so.6(abort+0x12) [0x7f00]"},
       "0: /opt/tavelin/tavelin(+0x1a2b) [0x1a2b]\n1: <unknown>\n"
       "2: /lib/libc.so.6(abort+0x12) [0x7f00]\n"},
      {"no symbol texts at all",
       {},
       "Frame #0: 0x1a2b\nFrame #1: 0x40\n"
       "Frame #2: 0x7f00\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_backtrace(frames, c.symbols), c.expected);
  }
}
std::string PanicReports() {
  std::string text;
  const std::string folder = panic_report_folder();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path());
    std::stringstream read;
    read << in.rdbuf();
    text += read.str();
  }
  return text;
}

// A folder for the test's children, made once by the parent and handed to
// the children (which run the test again from its start) in the
// environment.
std::string TestRoot() {
  if (const char* root = std::getenv("PANIC_HOOK_TEST_ROOT"))
    return root;
  std::string pattern_path =
      (std::filesystem::temp_directory_path() / "panic_hook_XXXXXX").string();
  char* pattern = pattern_path.data();
  const std::string root = mkdtemp(pattern);
  setenv("PANIC_HOOK_TEST_ROOT", root.c_str(), 1);
  return root;
}

// HOME and the XDG folders under `root` for the life of the answer: the
// later tests of the process must not write into a tree that is gone (they
// would make it again).
std::vector<std::unique_ptr<::util::ScopedEnvForTest>> UseTree(
    const std::string& root) {
  std::vector<std::unique_ptr<::util::ScopedEnvForTest>> variables;
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                           "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    const std::string folder = root + "/" + name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    variables.push_back(
        std::make_unique<::util::ScopedEnvForTest>(name, folder));
  }
  return variables;
}

bridge::KevdaBindInputs Inputs(const std::string& root) {
  bridge::KevdaBindInputs inputs;
  inputs.library_path = QUENMARK_LIBRARY_FILE;
  inputs.root_data_dir = root + "/data";
  inputs.temp_dir = root + "/tmp";
  inputs.app_full_version = "2.1.0.7";
  inputs.second_instance_callback = [](const char*, uint32_t) {};
  return inputs;
}

std::string ReadLogs(const std::string& root) {
  std::string text;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".dwelp")
      continue;
    const std::string command = std::string(DWELP_READER_FILE) + " '" +
                                entry.path().string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
      text.append(buffer, n);
    pclose(pipe);
  }
  return text;
}

// Each way a shell failure can end the process, run in a fresh child
// process (the shell log's sink is the library's there, as in the shell):
// the child ends with 101, the library writes the report file and the
// shell log holds the hook's lines.
TEST(PanicHookTest, EveryFailureEndsWith101AndAReport) {
  struct Case {
    const char* name;
    void (*fail)();
    const char* in_report;
  } cases[] = {
      {"uncaught exception on a named thread",
       [] {
         std::thread([] {
           util::set_current_thread_name("worker-of-test");
           throw std::runtime_error("thrown for the test");
         }).join();
       },
       "Thread 'worker-of-test' panicked at unknown location\nPayload: "
       "thrown for the test"},
      {"exception that carries no text",
       [] { std::thread([] { throw 42; }).join(); }, "Payload: Box<Any>"},
      {"task of the shell runtime",
       [] {
         util::shell_runtime()->Post(
             FROM_HERE, [] { throw std::runtime_error("task failed"); });
         std::this_thread::sleep_for(std::chrono::seconds(20));
       },
       "Payload: task failed"},
      {"shell panic", [] { shell_panic("state lost"); }, "Payload: state lost"},
  };
  const std::string base = TestRoot();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string root = base + "/" + std::to_string(i);
    const auto tree = UseTree(root);
    EXPECT_EXIT(
        {
          if (!bridge::bind_kevda(Inputs(root)).ok())
            _exit(7);
          install_panic_hook();
          c.fail();
          _exit(8);
        },
        ::testing::ExitedWithCode(kPanicExitStatus), "");
    EXPECT_NE(PanicReports().find(c.in_report), std::string::npos)
        << PanicReports();
    const std::string logs = ReadLogs(root);
    for (const char* line : {"Panic hook has been set up", "Panic hook called",
                             "panic msg:Thread '"}) {
      EXPECT_FALSE(bridge::testing::LinesWith(logs, line).empty()) << line;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::error_code ignored;
  fs::remove(base, ignored);  // when the other test is done with it too
}

// A real fault, not one the undefined-behaviour checker stops first.
__attribute__((no_sanitize("undefined"), noinline)) void StoreThroughNull() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// A fatal signal is reported from inside the handler: a fresh child (so the
// sanitizers leave the signal to the hook) writes the report file itself.
TEST(PanicHookTest, NullDereferenceEndsWith101AndAReportFile) {
  const std::string folder = TestRoot() + "/signal";
  fs::create_directories(folder);
  // For the child only; the later tests get theirs back.
  ::util::ScopedEnvForTest cache_home("XDG_CACHE_HOME", folder);
  const std::string no_signals =
      "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
      "handle_abort=0";
  ::util::ScopedEnvForTest asan_options("ASAN_OPTIONS",
                                        no_signals + ":detect_leaks=0");
  const char* tsan = std::getenv("TSAN_OPTIONS");
  ::util::ScopedEnvForTest tsan_options(
      "TSAN_OPTIONS", std::string(tsan ? tsan : "") + " " + no_signals);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_panic_hook();
        StoreThroughNull();
        _exit(8);
      },
      ::testing::ExitedWithCode(kPanicExitStatus), "Frame #0: 0x");
  const std::string reports = PanicReports();
  EXPECT_NE(reports.find("panicked at unknown location\nPayload: SIG"),
            std::string::npos)
      << reports;
  EXPECT_NE(reports.find("Frame #1: 0x"), std::string::npos);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::remove(TestRoot(), ignored);  // when the other test is done with it too
}

}  // namespace
}  // namespace tavelin::panic_hook

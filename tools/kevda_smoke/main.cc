// Starts the base layer as the libraries do (loopers, logger), sends a task
// across the loopers, the async pool, a timer and a future, then stops
// everything and prints the log file back. Exits 0 when every step ran.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "base/async/async.h"
#include "base/json/json_convert.h"
#include "base/log/dwelp_format.h"
#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/future.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "base/variant/variant.h"
#include "kevda/util/build_info.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"
#include "util/file/file_util.h"

namespace {

using base::threading::LooperThread;

constexpr char kChatEvent[] =
    R"({"type":"text","conversation_id":"c-1","message":{"id":7,)"
    R"("content":"Hello \u4f60\u597d","done":false}})";

std::string LogDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = (runtime && *runtime) ? runtime : "/tmp";
  dir += "/kevda-smoke-" + util::crypto::RandomBytes(8);
  return dir;
}

// Runs on the main looper; `done` is set once the last step has run.
void RunSteps(std::promise<bool>* done) {
  KLOG(6) << "main looper up, " << util::deviceinfo::GetLogicalCpuCount()
          << " logical processors, " << util::deviceinfo::GetOSVersion();

  base::variant::Variant event = base::json::JsonStrToVariant(kChatEvent);
  KLOG(6) << "chat event " << event.GetString("type") << " for "
          << event.GetString("conversation_id") << ": "
          << base::json::VariantToJsonStr(event);

  auto promise = std::make_shared<base::threading::Promise<std::string>>();
  auto timer = base::threading::CreateTimer(
      [promise] { promise->SetValue("timer fired on the main looper"); },
      FROM_HERE);

  promise->GetFuture().Then(LooperThread::MainLooper(),
                            [done, timer](const std::string& text) {
                              KLOG(6) << "future completed: " << text;
                              done->set_value(true);
                            });

  base::async::Async::PostTask(
      [text = std::string(kChatEvent)] { return util::crypto::Md5(text); },
      [timer](std::string digest) {
        KLOG(6) << "async digest back on the main looper: " << digest;
        timer->Start(20, false);
      },
      FROM_HERE);
}

}  // namespace

int main() {
  const std::string log_dir = LogDirectory();
  if (!util::file::EnsureDirExist(log_dir)) {
    std::fprintf(stderr, "kevda_smoke: cannot create %s\n", log_dir.c_str());
    return 1;
  }

  LooperThread::InitializeLoopers(kevda::LibraryName(),
                                  {true, true, true, true, false, true, 2});
  base::log::SetLogLevel(6);
  base::log::SetLogPrefix(kevda::LibraryName());
  base::log::SetLogSuffix(".dwelp");
  base::log::SetLogDir(log_dir);
  if (!base::log::InitializeLogger()) {
    std::fprintf(stderr, "kevda_smoke: the logger did not start\n");
    return 1;
  }

  std::promise<bool> done;
  auto finished = done.get_future();
  LooperThread::IOLooper()->PostTask(FROM_HERE, [&done] {
    KLOG(6) << "hello from the IO looper";
    LooperThread::MainLooper()->PostTask(FROM_HERE,
                                         [&done] { RunSteps(&done); });
  });
  const bool ok =
      finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  KLOG(5) << (ok ? "smoke run complete" : "smoke run timed out");

  const std::string log_file = base::log::GetCurrentLogFilePath();
  base::log::UnInitializeLogger();
  LooperThread::UnInitializeLoopers();

  std::printf("log file: %s\n", log_file.c_str());
  const auto result =
      base::log::dwelp::ReadFile(log_file, nullptr, [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
      });
  if (result.status != base::log::dwelp::ReadStatus::kOk) {
    std::fprintf(stderr, "kevda_smoke: %s\n", result.message.c_str());
    return 1;
  }
  std::printf("%s\n", ok ? "smoke: ok" : "smoke: FAILED");
  return ok ? 0 : 1;
}

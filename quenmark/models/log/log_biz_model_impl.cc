#include "quenmark/models/log/log_biz_model_impl.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "quenmark/module_runtime/load_time_objects.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"
#include "util/time/time_util.h"

#define LOG_MODEL_LOG(level)                                       \
  if (::base::log::GetLogLevel() < (level)) {                      \
  } else                                                           \
    __logwriter((level), "log_biz_model_impl", __LINE__, __func__, \
                ::base::log::PrintLog, 1024)

namespace tv::Log {

namespace {

constexpr size_t kRandomLength = 16;

std::vector<std::string> SplitDots(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  return parts;
}

std::string Rule() {
  return std::string(76, '=');
}

std::string LocalTimeText(int64_t seconds) {
  util::time::TimeStruct t = util::time::MakeTime(seconds);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", t.year,
                t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

// The library's own build, as compiled into it.
std::string LibraryBuildText() {
  const BuildInfo& build = GetBuildInfo();
  return build.branch + "(" + build.commit + ") job_id:" + build.job_id +
         " build_id:" + build.build_id;
}

void PrintGeneralInfo() {
  LOG_MODEL_LOG(6) << MakeGeneralInfo(kevda::Runtime::PrepareConfig(),
                                      kevda::Runtime::StartupConfig());
}

}  // namespace

std::string MakeVersionTag(const kevda::RuntimePrepareConfig& prepare,
                           const kevda::RuntimeStartupConfig& startup) {
  const std::string& version = startup.app_version;
  std::vector<std::string> parts = SplitDots(version);
  std::string tag =
      parts.size() >= 3 ? "W" + parts[0] + parts[1] + parts[2] : version;
  const kevda::RuntimeBuildConfig& build = prepare.build_config;
  if (build.package_type != "debug" &&
      build.package_type != "publish_release" && !build.branch.empty()) {
    tag += "(" + build.branch + ")";
  }
  return tag;
}

std::string MakeLogUniqueId(const kevda::RuntimePrepareConfig& prepare,
                            const kevda::RuntimeStartupConfig& startup) {
  util::time::TimeStruct now = util::time::MakeTime(util::time::GetTimestamp());
  char date[128];
  std::snprintf(date, sizeof(date), "%d.%d.%d", now.year, now.month, now.day);
  return std::string(date) + "-" + MakeVersionTag(prepare, startup) + "-" +
         util::crypto::RandomBytes(kRandomLength) + "-tavelin";
}

std::string MakeAppBuildText(const kevda::RuntimeBuildConfig& build) {
  if (build.branch.empty() || build.commit_id.empty())
    return std::string();
  std::string text = build.branch + "(" + build.commit_id + ") ";
  if (!build.build_job_id.empty())
    text += " job_id:" + build.build_job_id;
  if (!build.build_id.empty())
    text += " build_id:" + build.build_id;
  return text;
}

std::string MakeGeneralInfo(const kevda::RuntimePrepareConfig& prepare,
                            const kevda::RuntimeStartupConfig& startup) {
  std::string text = "\n" + Rule() + "\n";
  text += "device_model=" + util::deviceinfo::GetDeviceModelName();
  text += ", manufacture=" + util::deviceinfo::GetManufacture();
  text += ", app_version=" + startup.app_version;
  text += ", os_version=" + util::deviceinfo::GetOSName() + " " +
          util::deviceinfo::GetOSVersion();
  text += ", server_time=" + LocalTimeText(util::time::GetServerTimestamp());
  const std::string app_build = MakeAppBuildText(prepare.build_config);
  if (!app_build.empty())
    text += "\napp_build=" + app_build;
  const std::string library_build = LibraryBuildText();
  if (!library_build.empty())
    text += "\nkevda_build=" + library_build;
  text += "\n" + Rule();
  return text;
}

LogBizModelImpl::LogBizModelImpl() = default;
LogBizModelImpl::~LogBizModelImpl() = default;

void LogBizModelImpl::OnInitialize() {
  LogBizModelStub::OnInitialize();
  PrintGeneralInfo();
  // Never removed: once the model is gone the callback does nothing. It
  // runs on the logger's writer thread, so it only asks whether the model
  // still exists and never takes a share of it (the model must not end
  // there).
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  base::log::AddLogFileChangedListener([weak](const std::string&) {
    if (!weak.expired())
      PrintGeneralInfo();
  });
}

void LogBizModelImpl::OnUnInitialize() {
  LogBizModelStub::OnUnInitialize();
}

LogBizModelStub::FlushResult LogBizModelImpl::OnInvokeCallFlush(FlushArgs&&) {
  LOG_MODEL_LOG(6) << "flush log";
  base::log::Flush();
  return {};
}

LogBizModelStub::GenerateLogUniqueIdResult
LogBizModelImpl::OnInvokeCallGenerateLogUniqueId(GenerateLogUniqueIdArgs&&) {
  GenerateLogUniqueIdResult result;
  result.unique_id = MakeLogUniqueId(kevda::Runtime::PrepareConfig(),
                                     kevda::Runtime::StartupConfig());
  return result;
}

LogBizModelStub::SetUploadLogResultResult
LogBizModelImpl::OnInvokeCallSetUploadLogResult(SetUploadLogResultArgs&& args) {
  auto event = std::make_unique<OnUploadLogResultEvent>();
  event->success = args.success;
  event->message = std::move(args.message);
  FireEvent(kEventOnUploadLogResultEvent, std::move(event));
  return {};
}

LogBizModelStub::SetCompressLogResultResult
LogBizModelImpl::OnInvokeCallSetCompressLogResult(
    SetCompressLogResultArgs&& args) {
  auto event = std::make_unique<OnCompressLogResultEvent>();
  event->success = args.success;
  event->message = std::move(args.message);
  FireEvent(kEventOnCompressLogResultEvent, std::move(event));
  return {};
}

void LogBizModelImpl::OnInvokeAsyncCallUploadLog(
    kevda::AsyncCall<UploadLogArgs, UploadLogResult&&> call) {
  auto event = std::make_unique<OnUploadLogEvent>();
  event->request_id = next_request_id_++;
  event->first_value = call.args.first_value;
  event->second_value = call.args.second_value;
  FireEvent(kEventOnUploadLogEvent, std::move(event));
  if (call.callback)
    call.callback(UploadLogResult());
}

void LogBizModelImpl::OnInvokeAsyncCallCompressLog(
    kevda::AsyncCall<CompressLogArgs, CompressLogResult&&> call) {
  auto event = std::make_unique<OnCompressLogEvent>();
  event->request_id = next_request_id_++;
  event->first_value = call.args.first_value;
  event->second_value = call.args.second_value;
  FireEvent(kEventOnCompressLogEvent, std::move(event));
  if (call.callback)
    call.callback(CompressLogResult());
}

}  // namespace tv::Log

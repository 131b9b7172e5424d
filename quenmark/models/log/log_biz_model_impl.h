#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/runtime.h"
#include "quenmark/generated/log/log_type_models.h"

namespace tv::Log {

// The application layer's log helper: writes the general-information block
// at start and at every change of log file, flushes, makes unique log ids,
// and relays upload and compression requests and their outcomes as events
// between whoever asks and whoever does the work.
class LogBizModelImpl : public LogBizModelStub {
 public:
  LogBizModelImpl();
  ~LogBizModelImpl() override;

 protected:
  void OnInitialize() override;
  void OnUnInitialize() override;
  FlushResult OnInvokeCallFlush(FlushArgs&& args) override;
  GenerateLogUniqueIdResult OnInvokeCallGenerateLogUniqueId(
      GenerateLogUniqueIdArgs&& args) override;
  SetUploadLogResultResult OnInvokeCallSetUploadLogResult(
      SetUploadLogResultArgs&& args) override;
  SetCompressLogResultResult OnInvokeCallSetCompressLogResult(
      SetCompressLogResultArgs&& args) override;
  void OnInvokeAsyncCallUploadLog(
      kevda::AsyncCall<UploadLogArgs, UploadLogResult&&> call) override;
  void OnInvokeAsyncCallCompressLog(
      kevda::AsyncCall<CompressLogArgs, CompressLogResult&&> call) override;

 private:
  int64_t next_request_id_ = 1;
};

// The pieces of the log texts, from the runtime's two configurations; apart
// so that every build and version shape can be checked.

// "W" and the first three parts of a dotted version (the version itself when
// it has fewer), then "(branch)" unless the package is "debug" or
// "publish_release" or the branch is empty.
std::string MakeVersionTag(const kevda::RuntimePrepareConfig& prepare,
                           const kevda::RuntimeStartupConfig& startup);
// "<year>.<month>.<day>-<version tag>-<16 random characters>-tavelin".
std::string MakeLogUniqueId(const kevda::RuntimePrepareConfig& prepare,
                            const kevda::RuntimeStartupConfig& startup);
// branch "(" commit ") " [" job_id:" job] [" build_id:" build], or "" when
// the branch or the commit is empty.
std::string MakeAppBuildText(const kevda::RuntimeBuildConfig& build);
// The message of the general-information line.
std::string MakeGeneralInfo(const kevda::RuntimePrepareConfig& prepare,
                            const kevda::RuntimeStartupConfig& startup);

}  // namespace tv::Log

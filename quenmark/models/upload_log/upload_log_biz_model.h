// "kUploadLog": a page or the shell has the application's logs of a span
// uploaded under a log code of its choosing (async 1), cancels that upload
// (async 2) and has the service register its log files (async 3). No method
// answers through its callback: every outcome, a refused span included,
// reaches the page as event 1, fired from the main looper.
#pragma once

#include <cstdint>
#include <memory>

#include "kevda/services/upload_log/upload_log_biz_service.h"
#include "quenmark/generated/biz_models/upload_log_biz_model_base.h"

namespace tv {

class UploadLogBizModel : public biz_dispatch::UploadLogBase,
                          public kevda::UploadLogBizListener {
 public:
  UploadLogBizModel() = default;
  ~UploadLogBizModel() override = default;

  void Init() override;
  void UnInit() override;

  void OnUploadLogComplete(const char* log_code, int status, int from) override;
  void OnUploadLogProgress(const char* log_code,
                           bool ziping,
                           bool uploading,
                           int64_t current_size,
                           int64_t total_size) override;

  // The default span: the 24 hours ending with the end of the hour of `now`
  // (local calendar), as {begin, end}.
  static std::pair<uint64_t, uint64_t> DefaultSpan(int64_t now);

 protected:
  // Writes an upload's arguments down as they came, before they are read.
  bool OnAsyncCall(int method,
                   const Variant* args,
                   ResultCallback callback,
                   Token token) override;
  bool OnActiveUploadLog(Service* service,
                         ActiveUploadLogArgs args,
                         Token token) override;
  bool OnCancelUploadLog(Service* service,
                         CancelUploadLogArgs args,
                         Token token) override;
  bool OnInitLogCollectFiles(Service* service, Token token) override;
};

}  // namespace tv

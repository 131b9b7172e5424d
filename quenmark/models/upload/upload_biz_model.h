// "kUpload": a page uploads local files to object storage through the upload
// service (async 1, one answer per file at its end), follows their start,
// progress and finish as events 1-3, and cancels one (async 2).
//
// What a page names is checked before anything is handed to the service: a
// page is outside input, and the service would otherwise read any file the
// process can read, send it to an address of the page's choosing and delete
// it afterwards (see UploadBizModel::CheckRequest).
//
// The service holds the model as a plain delegate while uploads run, so the
// destructor cancels every upload still in flight. Calls, service reports and
// the destructor all run on kevda's main looper; the set has no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "kevda/services/upload/upload_biz_service.h"
#include "quenmark/generated/biz_models/upload_biz_model_base.h"

namespace tv {

// One file handed to the upload service.
struct UploadFileRequestData {
  std::string file_path;
  // The "unique_id" of the file's "extra_params": tells two uploads of one
  // path apart.
  std::string unique_id;
  kevda::BaseModel::ResultCallback callback;
  // What CancelUpload needs to name this upload again.
  std::map<std::string, std::string> extra_params;
};

class UploadBizModel : public biz_dispatch::UploadBase,
                       public kevda::IUploadBizServiceDelegate {
 public:
  UploadBizModel();
  ~UploadBizModel() override;

  void Init() override;
  void UnInit() override;
  // Every synchronous call is refused: uploads answer later.
  bool OnCall(int method, const Variant* args, Variant* result) override;

  // kevda::IUploadBizServiceDelegate
  void OnUploadStart(const std::string& file_path,
                     const ExtraParams& extra_params) override;
  void OnUploadProgress(const std::string& file_path,
                        int64_t total,
                        int64_t uploaded,
                        const ExtraParams& extra_params) override;
  void OnUploadFinish(const std::string& file_path,
                      int32_t result,
                      const std::string& full_uri,
                      const ExtraParams& extra_params,
                      const kevda::UploadFailure& failure) override;
  void OnUploadCanceled(const std::string& file_path,
                        const ExtraParams& extra_params) override;

  // The resource address a page gets for `full_uri`: an address on the
  // pre-release web host's origin is moved to the pre-release API host's
  // (both from the network settings).
  static std::string ResourceUrl(const std::string& full_uri);

 protected:
  bool OnUploadFiles(Service* service,
                     UploadFilesArgs args,
                     biz_dispatch::AsyncReply reply,
                     Token token) override;
  bool OnCancelUploadFile(Service* service,
                          CancelUploadFileArgs args,
                          biz_dispatch::AsyncReply reply,
                          Token token) override;

 private:
  using Request = std::shared_ptr<UploadFileRequestData>;

  void UploadFile(Service* service,
                  const Variant& file,
                  const ResultCallback& callback);
  // Empty when `params` may be handed to the service, else why not.
  static std::string CheckRequest(kevda::UploadRequestParams& params);
  Request FindUpload(const std::string& file_path,
                     const ExtraParams& extra_params) const;

  std::unordered_set<Request> uploads_;
};

}  // namespace tv

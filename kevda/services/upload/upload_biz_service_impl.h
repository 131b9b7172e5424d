#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/threading/looper_checker.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/kelvo/kelvo_upload_service.h"
#include "kevda/services/upload/upload_biz_service.h"

namespace kevda {

void RegisterUploadBizServices();

inline constexpr char kConfig_KelvoUploadBrokenPointEnable[] =
    "kelvo_upload_broken_point_enable";

// The upload service: a page's file, re-encoded first when it is a picture
// to shrink, goes through the storage upload service; the page hears its
// start, progress and end.
//
// Main looper only: the upload model calls it there, and the storage
// uploads, the image compressor and the configuration answer there; the
// entry points check it.
class UploadBizServiceImpl
    : public UploadBizService,
      public std::enable_shared_from_this<UploadBizServiceImpl>,
      public OnConfigChangeListener,
      public IKelvoUploadResponseDelegate {
 public:
  struct UploadTaskInfo {
    IUploadBizServiceDelegate* delegate = nullptr;
    bool delete_when_completed = false;
    // The caller's path, never that of a re-encoded copy.
    std::string file_path;
    // The re-encoded copy while one may exist; removed at every ending.
    std::string compressed_path;
  };

  UploadBizServiceImpl();
  ~UploadBizServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;
  bool Upload(const UploadRequestParams& params,
              IUploadBizServiceDelegate* delegate) override;
  bool CancelUpload(
      const std::string& file_path,
      const std::map<std::string, std::string>& extra_params) override;

  void OnConfigChanged(const std::string& key) override;

  void OnUploadStart(IKelvoUploadRequest* request) override;
  void OnUploadFinish(IKelvoUploadRequest* request,
                      int32_t result,
                      int32_t error_code,
                      const char* error_msg,
                      const char* full_uri,
                      const char* kelvo_id) override;
  void OnUploadProgress(IKelvoUploadRequest* request,
                        int64_t total,
                        int64_t uploaded) override;

  static std::string GetContentTypeForUpload(const std::string& file_name);
  // The credential request's body and headers: the caller's, with the
  // members and headers this service sets replacing theirs.
  static std::string MakeCgiBody(const UploadRequestParams& params);
  static std::map<std::string, std::string> MakeCgiHeader(
      const UploadRequestParams& params);
  // Whether `path` lies in the application's own temporary or data folders,
  // judged on its resolved folder; the file itself may be a link.
  static bool IsRemovablePath(const std::string& path);
  // Removes `path` when it is one of the application's own files, through
  // its resolved folder opened without following a link, so that a folder
  // swapped for a link after the check is refused rather than followed. A
  // link as the file itself is removed, never what it points at. False when
  // nothing was removed. Any thread; file work.
  static bool RemoveOwnFile(const std::string& path);
  // The two halves of RemoveOwnFile: the resolved location of `path` when
  // it is one of the application's own files (empty otherwise), and the
  // removal of such a location, which trusts no folder link met since.
  static std::filesystem::path JudgeOwnFile(const std::string& path);
  static bool RemoveJudgedFile(const std::filesystem::path& location);

 private:
  bool CompressImageBeforeUpload(IKelvoUploadRequest* request,
                                 uint64_t threshold_bytes);
  bool GetBrokenPointEnable() const;
  static void AsyncRemoveFile(const std::string& path,
                              const std::string& reason);
  static bool IsOwnLocation(const std::filesystem::path& location);

  std::unordered_map<IKelvoUploadRequest*, UploadTaskInfo> upload_tasks_;
  bool kelvo_upload_broken_point_enable_ = true;
  bool listening_ = false;
  const base::threading::LooperChecker checker_{"UploadBizService"};
};

}  // namespace kevda

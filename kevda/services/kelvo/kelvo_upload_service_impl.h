#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/kelvo/kelvo_upload_service.h"

namespace base::threading {
class Message;
class MessageHandler;
}  // namespace base::threading
namespace kevda::cgi {
class HttpRequestScope;
}  // namespace kevda::cgi

namespace kevda {

inline constexpr char kConfig_UploadFilePartFileStrategy[] =
    "upload_file_part_file_strategy";

// Main looper only: the upload service calls it there, the configuration
// answers there, and the requests report to the handler made on that looper
// by the first CreateRequest; the entry points and the reports check it.
class KelvoUploadServiceImpl
    : public std::enable_shared_from_this<KelvoUploadServiceImpl>,
      public IKelvoUploadService,
      public OnConfigChangeListener {
 public:
  struct PartFileStrategy {
    // MiB.
    int32_t part_file_size = 0;
    int32_t parallel_count = 1;
  };

  KelvoUploadServiceImpl();
  ~KelvoUploadServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;
  void SetMaxConcurrentCount(int32_t count) override;
  IKelvoUploadRequest* CreateRequest() override;
  void ReleaseRequest(IKelvoUploadRequest* request) override;
  bool Upload(IKelvoUploadRequest* request,
              IKelvoUploadResponseDelegate* delegate) override;
  bool PrioritizeRequest(IKelvoUploadRequest* request) override;
  bool CancelByDelegate(IKelvoUploadResponseDelegate* delegate) override;
  bool CancelByFilePath(const std::string& file_path) override;
  bool Cancel(IKelvoUploadRequest* request) override;
  void CancelAll() override;
  void OnConfigChanged(const std::string& key) override;

  // Part size in bytes and parallel count from the strategies, corrected.
  std::pair<int32_t, int32_t> GetUploadPartFileSize() const;
  size_t running_count() const { return running_queue_.size(); }
  size_t waiting_count() const { return waiting_queue_.size(); }

 private:
  std::shared_ptr<base::threading::MessageHandler> GetHandler();
  void DispatchMsg(const base::threading::Message& message);
  void HandleStartedUpload(const base::threading::Message& message);
  void HandleUploadFinish(const base::threading::Message& message);
  void HandleUploadProgress(const base::threading::Message& message);
  void ScheduleNextUpload();
  void UpdateDatabaseAbility();
  bool IsRunning(IKelvoUploadRequest* request) const;
  // Removes `it` of the running queue, cancelling its uploader.
  void StopRunning(std::vector<IKelvoUploadRequest*>::iterator it);
  template <typename Match>
  bool CancelFirst(Match match);

  int32_t max_concurrent_count_ = 3;
  std::vector<IKelvoUploadRequest*> running_queue_;
  std::vector<IKelvoUploadRequest*> waiting_queue_;
  std::shared_ptr<base::threading::MessageHandler> handler_;
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
  std::map<int32_t, PartFileStrategy> part_file_strategies_;
  bool listening_ = false;
  const base::threading::LooperChecker checker_{"KelvoUploadService"};
};

}  // namespace kevda

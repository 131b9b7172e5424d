// The implementation of the photo-correction service.
#pragma once

#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/photo_correct/photo_correct_service.h"
#include "kevda/services/server_push/server_push_service.h"

namespace kevda {

// Photo corrections: asks the server to evaluate a picture, reads an
// evaluation and relays the server's push that one is ready.
//
// Main looper only: the photo-correction model calls it there, and the
// server push and the replies answer there; the entry points check it.
class PhotoCorrectServiceImpl
    : public PhotoCorrectService,
      public server_push::RawDataPushDelegate,
      public std::enable_shared_from_this<PhotoCorrectServiceImpl> {
 public:
  // The push type that announces a finished evaluation.
  static constexpr uint32_t kEvaluationPushType = 15;

  PhotoCorrectServiceImpl();
  ~PhotoCorrectServiceImpl() override;

  void OnInit() override;
  void OnUnInit() override;
  void RequestCreateEvaluation(const CreateEvaluationOption& option,
                               CreateCallback callback) override;
  void GetEvaluationInfo(const std::string& conversation_id,
                         const std::string& msg_id,
                         GetCallback callback) override;
  void SetListener(IPhotoCorrectListener* listener) override;
  void ClearListener(IPhotoCorrectListener* listener) override;

  // server_push::RawDataPushDelegate
  void OnPushResult(uint32_t type, const std::string& content) override;

 private:
  void HandleEvaluationNotification(const std::string& content);

  // Ends the requests not answered yet when the service goes.
  std::shared_ptr<cgi::HttpRequestScope> request_scope_;
  IPhotoCorrectListener* listener_ = nullptr;
  const base::threading::LooperChecker checker_{"PhotoCorrectService"};
};

}  // namespace kevda

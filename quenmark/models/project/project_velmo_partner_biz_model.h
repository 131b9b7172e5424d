// "kProjectVelmoPartner": the messenger partner of projects for the pages.
// The bind entry (shown while the partner service says the user may bind;
// event 1 carries each change as a bare boolean), bind and unbind, the
// partner project "velmo_contact" (created on demand) and its guide: the
// templates last loaded are kept in the guide cache for the sync lookups,
// and completing the guide sets the project's prompt and turns the guide off.
//
// Everything runs on kevda's main looper: calls come there through the
// exports, and the services answer and notify there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kevda/framework/mvvm/model.h"

namespace tv {

class ProjectVelmoPartnerBizModel : public kevda::BaseModel {
 public:
  using Variant = kevda::Variant;

  ProjectVelmoPartnerBizModel();
  ~ProjectVelmoPartnerBizModel() override;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method, const Variant* args, Variant* result) override;

  // Rebuilds the guide cache from a fetched template list; anything but an
  // array leaves the cache as it was.
  void HandleGetProjectVelmoPartnerGuideInfo(const Variant& data);
  const Variant& guide_info_list() const { return guide_info_list_; }

 protected:
  bool OnAsyncCall(int method,
                   const Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override;

 private:
  using Token = std::shared_ptr<base::CancellationToken>;

  static bool ValidateParams(const Variant* args);
  static bool HasVelmoPartnerProjectInCache();
  static bool ShowVelmoPartnerProjectGuide();
  static void SetDisableProjectVelmoPartnerGuideState();

  bool InvokeCallProjectPromptQuestions(const Variant* args, Variant* result);
  bool InvokeCallProjectPromptQuestionsByTemplateType(const Variant* args,
                                                      Variant* result);

  bool InvokeAsyncCallGetProjectVelmoPartnerGuideInfo(const Variant* args,
                                                      ResultCallback callback,
                                                      Token token);
  bool InvokeAsyncCallCompleteProjectVelmoPartnerGuide(const Variant* args,
                                                       ResultCallback callback,
                                                       Token token);
  bool InvokeAsyncCallCreateVelmoPartnerProject(ResultCallback callback,
                                                Token token);
  void InvokeAsyncCallCheckVelmoPartnerProject(ResultCallback callback,
                                               Token token);
  bool InvokeAsyncCallBindVelmoPartnerProject(bool bind,
                                              ResultCallback callback,
                                              Token token);

  // Every asynchronous method that needs the project service answers this
  // way while it is absent (and returns true): the call was taken, its answer
  // is that nothing could be asked.
  static bool AnswerProjectServiceMissing(const ResultCallback& callback);
  static void MakeAsyncCallback(const ResultCallback& callback,
                                bool success,
                                Variant data,
                                int32_t code,
                                const std::string& msg);

  Variant guide_info_list_;
};

}  // namespace tv

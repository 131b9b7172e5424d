// "kFavorite": the favorites for the pages. Asynchronous methods 1 (a list
// page of a type), 2 (a favorite's detail), 3 (add), 4 (delete) and 5 (drop
// the cached list) reach the favorites service; answers are the map "suc",
// "data", "code", "msg". Event 1 carries the service's current list (the
// local page, and after a delete), event 2 a detail read locally.
//
// Everything runs on kevda's main looper: calls come there through the
// exports, and the favorites service answers there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/cancellation_token.h"
#include "kevda/framework/mvvm/model.h"

namespace tv {

class ModelBindings;

// Binds "kFavorite".
void RegisterFavoriteModels(ModelBindings& bindings);

class FavoriteBizModel : public kevda::BaseModel {
 public:
  using Variant = kevda::Variant;

  FavoriteBizModel();
  ~FavoriteBizModel() override;

  void Init() override;
  void UnInit() override;
  bool OnCall(int method, const Variant* args, Variant* result) override;

 protected:
  bool OnAsyncCall(int method,
                   const Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken> token) override;

 private:
  using Token = std::shared_ptr<base::CancellationToken>;

  static const Variant& CurrentFavoriteInfo();
  void MakeAsyncCallback(const ResultCallback& callback,
                         bool success,
                         const Variant& data,
                         int32_t code,
                         const std::string& msg);
  bool InvokeAsyncCallFetchFavoriteInfoList(const Variant* args,
                                            ResultCallback callback,
                                            Token token);
  bool InvokeAsyncCallGetFavoriteDetailInfo(const Variant* args,
                                            ResultCallback callback,
                                            Token token);
  bool InvokeAsyncCallAddFavorite(const Variant* args,
                                  ResultCallback callback,
                                  Token token);
  bool InvokeAsyncCallDeleteFavorites(const Variant* args,
                                      ResultCallback callback,
                                      Token token);
  bool InvokeAsyncCallClearFavoriteListCache(ResultCallback callback,
                                             Token token);
  // A call whose service is absent is answered at once, as a failure.
  bool AnswerServiceMissing(const ResultCallback& callback);
  // The argument check failed: logged and answered with -1.
  bool AnswerInvalid(const char* line,
                     const Variant* args,
                     const ResultCallback& callback);
};

}  // namespace tv

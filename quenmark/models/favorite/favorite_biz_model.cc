#include "quenmark/models/favorite/favorite_biz_model.h"

#include <cassert>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/mvvm/variant_text.h"
#include "kevda/services/favorite/favorite_biz_service.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv {

namespace {

using Methods = biz_methods::Favorite;

using kevda::CommonFavoriteResult;
using kevda::FavoriteBizService;
using kevda::FetchFavoriteDetailResult;
using kevda::FetchFavoriteListResult;
using kevda::Variant;

constexpr char kServiceMissing[] = "favorite service not found";
constexpr int32_t kListLimit = 20;

// Lives on kevda's main looper.
const base::threading::LooperChecker kFavoriteBizModelLooper(
    "FavoriteBizModel");

}  // namespace

void RegisterFavoriteModels(ModelBindings& bindings) {
  bindings.BindBizModel(RegisterBizModel<FavoriteBizModel>());
}

FavoriteBizModel::FavoriteBizModel() = default;
FavoriteBizModel::~FavoriteBizModel() = default;

void FavoriteBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "init";
}

void FavoriteBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
}

const Variant& FavoriteBizModel::CurrentFavoriteInfo() {
  static const Variant* const empty = new Variant();
  FavoriteBizService* service = kevda::QueryFavoriteBizService();
  return service ? service->GetCachedFavoriteList() : *empty;
}

bool FavoriteBizModel::OnCall(int, const Variant*, Variant*) {
  KLOG(1) << "direct call is not supported, async please";
  return false;
}

bool FavoriteBizModel::OnAsyncCall(int method,
                                   const Variant* args,
                                   ResultCallback callback,
                                   Token token) {
  CHECK_ON_LOOPER(kFavoriteBizModelLooper, "OnAsyncCall");
  switch (method) {
    case Methods::Async::kFetchFavoriteInfoList:
      return InvokeAsyncCallFetchFavoriteInfoList(args, std::move(callback),
                                                  std::move(token));
    case Methods::Async::kGetFavoriteDetailInfo:
      return InvokeAsyncCallGetFavoriteDetailInfo(args, std::move(callback),
                                                  std::move(token));
    case Methods::Async::kAddFavorite:
      return InvokeAsyncCallAddFavorite(args, std::move(callback),
                                        std::move(token));
    case Methods::Async::kDeleteFavorites:
      return InvokeAsyncCallDeleteFavorites(args, std::move(callback),
                                            std::move(token));
    case Methods::Async::kClearFavoriteListCache:
      return InvokeAsyncCallClearFavoriteListCache(std::move(callback),
                                                   std::move(token));
    default:
      return false;
  }
}

void FavoriteBizModel::MakeAsyncCallback(const ResultCallback& callback,
                                         bool success,
                                         const Variant& data,
                                         int32_t code,
                                         const std::string& msg) {
  if (!callback)
    return;
  KLOG(6) << "favorite callback, result:" << (success ? "1" : "0")
          << ", code:" << code << ", msg:" << msg;
  Variant reply(base::variant::kVariantTypeMap);
  reply.Set("suc", Variant(success));
  reply.Set("data", data);
  reply.Set("code", Variant(code));
  reply.Set("msg", Variant(msg));
  callback(std::move(reply));
}

bool FavoriteBizModel::AnswerServiceMissing(const ResultCallback& callback) {
  KLOG(4) << kServiceMissing;
  MakeAsyncCallback(callback, false, Variant(), -1, kServiceMissing);
  return true;
}

bool FavoriteBizModel::AnswerInvalid(const char* line,
                                     const Variant* args,
                                     const ResultCallback& callback) {
  KLOG(1) << line << kevda::VariantToString(args);
  MakeAsyncCallback(callback, false, Variant(), -1, "");
  return false;
}

bool FavoriteBizModel::InvokeAsyncCallFetchFavoriteInfoList(
    const Variant* args,
    ResultCallback callback,
    Token token) {
  if (!VariantMapHasField(args, "type"))
    return AnswerInvalid("get favorite list failed, invalid params: ", args,
                         callback);
  FavoriteBizService* service = kevda::QueryFavoriteBizService();
  if (!service)
    return AnswerServiceMissing(callback);
  const int32_t type = args->GetInt32("type");
  const bool reload = args->GetBoolean("force_reload", false);
  auto handler =
      WeakCompletion<FavoriteBizModel, bool, const FetchFavoriteListResult&>(
          this, std::move(token),
          [callback = std::move(callback)](FavoriteBizModel& model,
                                           bool success,
                                           const FetchFavoriteListResult& r) {
            CHECK_ON_LOOPER(kFavoriteBizModelLooper, "list answer");
            KLOG(6) << "fetch favorite list response:" << r.ToString();
            if (r.from_db) {
              Variant list = CurrentFavoriteInfo();
              model.FireEvent(Methods::Event::kFavoriteListChanged, &list);
              return;
            }
            model.MakeAsyncCallback(callback, success, CurrentFavoriteInfo(),
                                    r.code, r.message);
          });
  service->FetchFavoriteList(reload, type, kListLimit, handler);
  return true;
}

bool FavoriteBizModel::InvokeAsyncCallGetFavoriteDetailInfo(
    const Variant* args,
    ResultCallback callback,
    Token token) {
  if (!VariantMapHasField(args, "favorite_id"))
    return AnswerInvalid("get favorite detail failed, invalid params: ", args,
                         callback);
  FavoriteBizService* service = kevda::QueryFavoriteBizService();
  if (!service)
    return AnswerServiceMissing(callback);
  service->FetchFavoriteDetail(
      args->GetString("favorite_id"),
      WeakCompletion<FavoriteBizModel, bool, const FetchFavoriteDetailResult&>(
          this, std::move(token),
          [callback = std::move(callback)](FavoriteBizModel& model,
                                           bool success,
                                           const FetchFavoriteDetailResult& r) {
            CHECK_ON_LOOPER(kFavoriteBizModelLooper, "detail answer");
            KLOG(6) << "fetch detail response: " << r.ToString();
            if (r.from_db) {
              Variant data = r.data;
              model.FireEvent(Methods::Event::kFavoriteDetailFromDatabase,
                              &data);
              return;
            }
            model.MakeAsyncCallback(callback, success, r.data, r.code,
                                    r.message);
          }));
  return true;
}

bool FavoriteBizModel::InvokeAsyncCallAddFavorite(const Variant* args,
                                                  ResultCallback callback,
                                                  Token token) {
  for (const char* key : {"type", "agent_id", "ext"}) {
    if (!VariantMapHasField(args, key))
      return AnswerInvalid("add favorite failed, invalid params: ", args,
                           callback);
  }
  FavoriteBizService* service = kevda::QueryFavoriteBizService();
  if (!service)
    return AnswerServiceMissing(callback);
  service->AddFavorite(
      args->GetInt32("type"), args->GetString("agent_id"),
      args->GetString("ext"),
      WeakCompletion<FavoriteBizModel, bool, const CommonFavoriteResult&>(
          this, std::move(token),
          [callback = std::move(callback)](FavoriteBizModel& model,
                                           bool success,
                                           const CommonFavoriteResult& r) {
            CHECK_ON_LOOPER(kFavoriteBizModelLooper, "add answer");
            KLOG(6) << "add favorite response: " << r.ToString();
            model.MakeAsyncCallback(callback, success, r.data, r.code,
                                    r.message);
          }));
  return true;
}

bool FavoriteBizModel::InvokeAsyncCallDeleteFavorites(const Variant* args,
                                                      ResultCallback callback,
                                                      Token token) {
  if (!args || !args->IsArray() || args->AsArray().empty())
    return AnswerInvalid("delete favorite failed, invalid params: ", args,
                         callback);
  FavoriteBizService* service = kevda::QueryFavoriteBizService();
  if (!service)
    return AnswerServiceMissing(callback);
  KLOG(6) << "delete favorite with ids:" << args->ToString();
  std::vector<std::string> ids;
  for (const Variant& id : args->AsArray())
    ids.push_back(id.IsString() ? id.AsStr() : std::string());
  service->DeleteFavorites(
      ids, WeakCompletion<FavoriteBizModel, bool, const CommonFavoriteResult&>(
               this, std::move(token),
               [callback = std::move(callback)](FavoriteBizModel& model,
                                                bool success,
                                                const CommonFavoriteResult& r) {
                 CHECK_ON_LOOPER(kFavoriteBizModelLooper, "delete answer");
                 KLOG(6) << "cancel favorite finish";
                 if (success) {
                   Variant list = CurrentFavoriteInfo();
                   model.FireEvent(Methods::Event::kFavoriteListChanged, &list);
                 }
                 model.MakeAsyncCallback(callback, success, r.data, r.code,
                                         r.message);
               }));
  return true;
}

bool FavoriteBizModel::InvokeAsyncCallClearFavoriteListCache(
    ResultCallback callback,
    Token token) {
  if (token && token->IsCancelled())
    return false;
  KLOG(6) << "clear favorite list cache, " << static_cast<const void*>(this);
  FavoriteBizService* service = kevda::QueryFavoriteBizService();
  if (!service) {
    // Nothing was cleared: the page must not take it for done.
    return AnswerServiceMissing(callback);
  }
  service->ClearFavoriteListCache();
  MakeAsyncCallback(callback, true, Variant(), 0, "");
  return true;
}

}  // namespace tv

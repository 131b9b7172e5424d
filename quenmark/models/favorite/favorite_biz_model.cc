#include "quenmark/models/favorite/favorite_biz_model.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper_checker.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv {

namespace {

using kevda::CommonFavoriteResult;
using kevda::FavoriteBizService;
using kevda::FetchFavoriteDetailResult;
using kevda::FetchFavoriteListResult;
using kevda::Variant;

using biz_dispatch::AsyncReply;

constexpr int32_t kListLimit = 20;

// The service answers on kevda's main looper, where the model lives.
const base::threading::LooperChecker kFavoriteBizModelLooper(
    "FavoriteBizModel");

Variant MakeReply(bool success,
                  const Variant& data,
                  int32_t code,
                  const std::string& msg) {
  KLOG(6) << "favorite callback, result:" << (success ? "1" : "0")
          << ", code:" << code << ", msg:" << msg;
  Variant reply(base::variant::kVariantTypeMap);
  reply.Set("suc", Variant(success));
  reply.Set("data", data);
  reply.Set("code", Variant(code));
  reply.Set("msg", Variant(msg));
  return reply;
}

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

bool FavoriteBizModel::OnFetchFavoriteInfoList(Service* service,
                                               FetchFavoriteInfoListArgs args,
                                               AsyncReply reply,
                                               Token token) {
  auto handler =
      WeakCompletion<FavoriteBizModel, bool, const FetchFavoriteListResult&>(
          this, std::move(token),
          [reply = std::move(reply).Share()](FavoriteBizModel& model,
                                             bool success,
                                             const FetchFavoriteListResult& r) {
            CHECK_ON_LOOPER(kFavoriteBizModelLooper, "list answer");
            KLOG(6) << "fetch favorite list response:" << r.ToString();
            if (r.from_db) {
              // A copy: a subscriber may change the service's list.
              const Variant list = CurrentFavoriteInfo();
              model.FireFavoriteListChanged(list);
              return;
            }
            reply.Answer(
                MakeReply(success, CurrentFavoriteInfo(), r.code, r.message));
          });
  service->FetchFavoriteList(args.force_reload, args.type, kListLimit, handler);
  return true;
}

bool FavoriteBizModel::OnGetFavoriteDetailInfo(Service* service,
                                               GetFavoriteDetailInfoArgs args,
                                               AsyncReply reply,
                                               Token token) {
  service->FetchFavoriteDetail(
      args.favorite_id,
      WeakCompletion<FavoriteBizModel, bool, const FetchFavoriteDetailResult&>(
          this, std::move(token),
          [reply = std::move(reply).Share()](
              FavoriteBizModel& model, bool success,
              const FetchFavoriteDetailResult& r) {
            CHECK_ON_LOOPER(kFavoriteBizModelLooper, "detail answer");
            KLOG(6) << "fetch detail response: " << r.ToString();
            if (r.from_db) {
              model.FireFavoriteDetailFromDatabase(r.data);
              return;
            }
            reply.Answer(MakeReply(success, r.data, r.code, r.message));
          }));
  return true;
}

bool FavoriteBizModel::OnAddFavorite(Service* service,
                                     AddFavoriteArgs args,
                                     AsyncReply reply,
                                     Token token) {
  service->AddFavorite(
      args.type, args.agent_id, args.ext,
      WeakCompletion<FavoriteBizModel, bool, const CommonFavoriteResult&>(
          this, std::move(token),
          [reply = std::move(reply).Share()](FavoriteBizModel&, bool success,
                                             const CommonFavoriteResult& r) {
            CHECK_ON_LOOPER(kFavoriteBizModelLooper, "add answer");
            KLOG(6) << "add favorite response: " << r.ToString();
            reply.Answer(MakeReply(success, r.data, r.code, r.message));
          }));
  return true;
}

bool FavoriteBizModel::OnDeleteFavorites(Service* service,
                                         DeleteFavoritesArgs args,
                                         AsyncReply reply,
                                         Token token) {
  std::string ids;
  for (const std::string& id : args.value)
    ids += (ids.empty() ? "" : ",") + id;
  KLOG(6) << "delete favorite with ids:" << ids;
  service->DeleteFavorites(
      args.value,
      WeakCompletion<FavoriteBizModel, bool, const CommonFavoriteResult&>(
          this, std::move(token),
          [reply = std::move(reply).Share()](FavoriteBizModel& model,
                                             bool success,
                                             const CommonFavoriteResult& r) {
            CHECK_ON_LOOPER(kFavoriteBizModelLooper, "delete answer");
            KLOG(6) << "cancel favorite finish";
            if (success) {
              const Variant list = CurrentFavoriteInfo();
              model.FireFavoriteListChanged(list);
            }
            reply.Answer(MakeReply(success, r.data, r.code, r.message));
          }));
  return true;
}

bool FavoriteBizModel::OnClearFavoriteListCache(Service* service,
                                                AsyncReply reply,
                                                Token token) {
  // A cancelled caller hears nothing: the reply stays silent for it.
  if (token && token->IsCancelled())
    return false;
  KLOG(6) << "clear favorite list cache, " << static_cast<const void*>(this);
  service->ClearFavoriteListCache();
  reply.Answer(MakeReply(true, Variant(), 0, ""));
  return true;
}

}  // namespace tv

// "kFavorite": the favorites for the pages. Asynchronous methods 1 (a list
// page of a type), 2 (a favorite's detail), 3 (add), 4 (delete) and 5 (drop
// the cached list) reach the favorites service; answers are the map "suc",
// "data", "code", "msg". Event 1 carries the service's current list (the
// local page, and after a delete), event 2 a detail read locally.
//
// Everything runs on kevda's main looper: calls come there through the
// exports, and the favorites service answers there.
#pragma once

#include "quenmark/generated/biz_models/favorite_biz_model_base.h"

namespace tv {

class ModelBindings;

// Binds "kFavorite".
void RegisterFavoriteModels(ModelBindings& bindings);

class FavoriteBizModel : public biz_dispatch::FavoriteBase {
 public:
  FavoriteBizModel();
  ~FavoriteBizModel() override;

  void Init() override;
  void UnInit() override;

 protected:
  bool OnFetchFavoriteInfoList(Service* service,
                               FetchFavoriteInfoListArgs args,
                               biz_dispatch::AsyncReply reply,
                               Token token) override;
  bool OnGetFavoriteDetailInfo(Service* service,
                               GetFavoriteDetailInfoArgs args,
                               biz_dispatch::AsyncReply reply,
                               Token token) override;
  bool OnAddFavorite(Service* service,
                     AddFavoriteArgs args,
                     biz_dispatch::AsyncReply reply,
                     Token token) override;
  bool OnDeleteFavorites(Service* service,
                         DeleteFavoritesArgs args,
                         biz_dispatch::AsyncReply reply,
                         Token token) override;
  bool OnClearFavoriteListCache(Service* service,
                                biz_dispatch::AsyncReply reply,
                                Token token) override;

 private:
  static const Variant& CurrentFavoriteInfo();
};

}  // namespace tv

// Bindings of models to the rows of the registration tables. Built as is,
// every binding names its own row and the unit compiles; each WRONG_* macro
// swaps one binding for a wrong one of its kind, which must not compile.
#include <cstdint>
#include <memory>

#include "kevda/framework/mvvm/type_model.h"
#include "kevda/framework/mvvm/view_model.h"
#include "quenmark/models/chat/chat_biz_model_impl.h"
#include "quenmark/models/chat/chat_list_view_model_impl.h"
#include "quenmark/models/zkv/zkv_biz_model.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/module_runtime/model_registry.h"

namespace {

// A typed model and a view model that derive from no generated stub.
class StublessTypeModel : public kevda::TypeModel {
 protected:
  std::unique_ptr<kevda::TypedActionResult> OnInvokeCall(
      int,
      kevda::TypedActionArgs&&) override {
    return nullptr;
  }
};

class StublessViewModel : public kevda::ViewModel {
 protected:
  bool OnHandle(int32_t, kevda::TypedActionArgs&&) override { return false; }
};

}  // namespace

void BindForCompileCheck(tv::ModelBindings& bindings) {
#if defined(WRONG_BIZ_KEY)
  // "kZkv"'s class under the key of "kCommon".
  bindings.BindBizModel(tv::RegisterBizModel<tv::ZkvBizModel>("kCommon"));
#elif defined(WRONG_BIZ_STAND_IN)
  // The tests' hand-keyed form is for classes without a row.
  bindings.BindBizModel(tv::test::StandInBizModel<tv::ZkvBizModel>("kCommon"));
#else
  bindings.BindBizModel(tv::RegisterBizModel<tv::ZkvBizModel>());
#endif

#if defined(WRONG_TYPE_KEY)
  // "kChat"'s implementation under the key of "kChatInput".
  bindings.BindTypeModel(
      tv::RegisterTypeModel<tv::Chat::ChatBizModelImpl>("kChatInput"));
#elif defined(WRONG_TYPE_STUB)
  bindings.BindTypeModel(tv::RegisterTypeModel<StublessTypeModel>());
#else
  bindings.BindTypeModel(tv::RegisterTypeModel<tv::Chat::ChatBizModelImpl>());
  bindings.BindTypeModel(tv::test::StandInTypeModel<StublessTypeModel>("kLog"));
#endif

#if defined(WRONG_VIEW_ID)
  // View model 4's implementation under type id 6.
  bindings.BindViewModel(
      tv::RegisterViewModel<6, tv::Chat::ChatListViewModelImpl>());
#elif defined(WRONG_VIEW_STUB)
  bindings.BindViewModel(tv::RegisterViewModel<StublessViewModel>());
#else
  bindings.BindViewModel(
      tv::RegisterViewModel<4, tv::Chat::ChatListViewModelImpl>());
  bindings.BindViewModel(
      tv::RegisterViewModel<tv::Chat::ChatListViewModelImpl>());
  bindings.BindViewModel(tv::test::StandInViewModel<6, StublessViewModel>());
#endif
}

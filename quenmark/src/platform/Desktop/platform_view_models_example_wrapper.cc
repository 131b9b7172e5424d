#include "quenmark/src/platform/Desktop/platform_view_models_example_wrapper.h"

#include <string>

#include "quenmark/src/generated/example/example_view_model_json.h"
#include "quenmark/src/generated/example/example_view_models.h"
#include "quenmark/src/platform/Desktop/platform_view_models_wrapper.h"

namespace tv::Example {

namespace {

using Stub = ExampleViewModelStub;

class ExampleViewModelWrapper : public IViewModelWrapper {
 public:
  void ObserveState(kevda::ViewModel* view_model,
                    uint64_t vm_id,
                    int32_t state_id,
                    ViewModelStateCallback callback,
                    ArcDescriptor* descriptor) override {
    ArcEntity holder = MakeArcEntity(descriptor);
    if (!view_model)
      return;
    bool observed = false;
    switch (state_id) {
      case Stub::kStateTitle:
        observed = ObserveStateAsJson<std::string>(*view_model, state_id,
                                                   "title", callback, holder);
        break;
      case Stub::kStateFormattedContent:
        observed = ObserveStateAsJson<std::string>(
            *view_model, state_id, "formatted_content", callback, holder);
        break;
      case Stub::kStateSendButtonEnabled:
        observed = ObserveStateAsJson<bool>(
            *view_model, state_id, "send_button_enabled", callback, holder);
        break;
      case Stub::kStateSendButtonText:
        observed = ObserveStateAsJson<std::string>(
            *view_model, state_id, "send_button_text", callback, holder);
        break;
      case Stub::kStatePickImageButtonText:
        observed = ObserveStateAsJson<std::string>(
            *view_model, state_id, "pick_image_button_text", callback, holder);
        break;
      case Stub::kStateMessages:
        observed = ObserveStateAsJson<ConversationMessages>(
            *view_model, state_id, "messages", callback, holder);
        break;
      case Stub::kStateBackgroundImagePath:
        observed = ObserveStateAsJson<std::string>(
            *view_model, state_id, "background_image_path", callback, holder);
        break;
      default:
        break;
    }
    if (!observed) {
      IDL_LOG(1) << " ExampleViewModelWrapper cannot observe state, vm_id:"
                 << vm_id << ",state_id:" << state_id;
    }
  }

  bool HandleVmAction(kevda::ViewModel* view_model,
                      int32_t action_id,
                      const std::string& params) override {
    if (!view_model)
      return false;
    base::json::JsonValue json;
    if (!vm_json::ParseParams(params, json)) {
      IDL_LOG(1) << " ExampleViewModelWrapper params are not a JSON object,"
                 << " action_id:" << action_id;
      return false;
    }
    bool read = false;
    switch (action_id) {
      case Stub::kActionSendMessage: {
        Stub::SendMessageArgs args;
        read =
            vm_json::ReadField(json, "conversation_id", args.conversation_id) &&
            vm_json::ReadField(json, "msg_id", args.msg_id) &&
            vm_json::ReadField(json, "message", args.message) &&
            vm_json::ReadField(json, "timestamp", args.timestamp);
        if (read)
          view_model->Handle(action_id, std::move(args));
        break;
      }
      case Stub::kActionDeleteMessage: {
        Stub::DeleteMessageArgs args;
        read = vm_json::ReadField(json, "msg_id", args.msg_id) &&
               vm_json::ReadField(json, "forever", args.forever) &&
               vm_json::ReadField(json, "deleted_at", args.deleted_at);
        if (read)
          view_model->Handle(action_id, std::move(args));
        break;
      }
      case Stub::kActionPickImage:
        read = true;
        view_model->Handle(action_id, Stub::PickImageArgs());
        break;
      default:
        IDL_LOG(1) << " ExampleViewModelWrapper cannot find TypedActionArgs,"
                   << " action_id:" << action_id;
        return false;
    }
    if (!read) {
      IDL_LOG(1) << " ExampleViewModelWrapper cannot read action params,"
                 << " action_id:" << action_id;
    }
    return read;
  }
};

}  // namespace

IViewModelWrapper* ExampleViewModelWrapperInstance() {
  static ExampleViewModelWrapper wrapper;
  return &wrapper;
}

}  // namespace tv::Example

/*
 * Drives the example page, its debug panel and its message items, with their creation and actions
 * checked to run on one looper. The page fills its states from string resources, turns actions
 * into calls on a shared platform channel and a type model, and writes the outcome back into its
 * states. A send waits on a timer before the message joins the list; a pick passes an interval
 * check and a permission check before the picker opens. Channel answers settle jobs of the view
 * model's scope, and the callbacks hold the page weakly, so a late answer cannot revive it.
 */
#include "quenmark/models/example/example_view_model_impl.h"

#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "base/location.h"
#include "base/threading/looper.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/resources/resources.h"
#include "quenmark/generated/example/example_type_models.h"
#include "quenmark/models/example/example_log.h"
#include "quenmark/module_runtime/named_object_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

#define EXAMPLE_VM_LOG(level) EXAMPLE_LOG("example_view_model_impl", level)

namespace tv::Example {

namespace {

using Channel = ExamplePlatformChannelStub;
using base::threading::LooperThread;

// Process-wide, read and written on kevda's main looper only.
int64_t g_live_count = 0;
// Zero stands for no pick yet. The value is shared by all pages, so a pick on one also holds back
// the others. The first pick passes once the clock itself reads at least kPickIntervalNs, which a
// clock installed by a test has to respect.
int64_t g_last_pick_ns = 0;

int64_t RealSteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Called without a null check, so it must point at a function at all times; SetClock keeps that by
// turning null into the real clock.
int64_t (*g_now_ns)() = &RealSteadyNowNs;

int64_t SteadyNowNs() {
  return g_now_ns();
}

// The channel client every example page shares.
Channel* ExampleChannel() {
  // The registry hands back an untyped pointer, so the cast holds only while the object under this
  // name was made as a Channel. Making it through shared_ptr<void> still runs the right
  // destructor. Callers get no ownership, and they look the channel up again for each use.
  return static_cast<Channel*>(GetOrCreateNamedObject(
      Channel::kChannelName,
      []() -> std::shared_ptr<void> { return std::make_shared<Channel>(); }));
}

// Gives null when no model is found under the name or when it is of another type; callers test for
// that and skip their work.
ExampleBizModelStub* ExampleModel() {
  return dynamic_cast<ExampleBizModelStub*>(
      TypeModelOf(ExampleBizModelStub::kTypeModelName));
}

// A job of `scope` that the channel's answer settles.
template <typename R>
std::shared_ptr<kevda::AsyncJob<R, kevda::GenericError>> ChannelJob(
    kevda::AsyncScope& scope,
    std::function<void(kevda::Result<R, kevda::GenericError>)>* done) {
  auto job = scope.CreateJob<R, kevda::GenericError>();
  // The callback handed to the channel holds the job weakly, so a channel that keeps the callback
  // does not keep the job alive. An answer that comes after the job has gone is dropped.
  std::weak_ptr<kevda::AsyncJob<R, kevda::GenericError>> weak = job;
  *done = [weak](kevda::Result<R, kevda::GenericError> answer) {
    auto held = weak.lock();
    if (!held)
      return;
    // An answer holds either a value or an error, and each settles the job in its own way; both
    // are moved out, since the answer is not used again.
    if (answer)
      held->Complete(std::move(answer).value());
    else
      held->CompleteExceptionally(std::move(answer).error());
  };
  // Callers attach their handlers to the job before passing `done` on, because a channel may
  // answer inside the call itself.
  return job;
}

using FormattedContentId = kevda::FormattedStringResId<std::string,
                                                       int32_t,
                                                       long,
                                                       long long,
                                                       int32_t,
                                                       long,
                                                       long long,
                                                       int32_t,
                                                       long,
                                                       long long,
                                                       int32_t,
                                                       long,
                                                       long long,
                                                       uint32_t,
                                                       unsigned long,
                                                       unsigned long long,
                                                       float,
                                                       double,
                                                       float,
                                                       double,
                                                       float,
                                                       double>;
using SendingTitleId = kevda::FormattedStringResId<int32_t, int32_t>;
using CountTitleId = kevda::FormattedStringResId<unsigned long>;

}  // namespace

ExampleViewModelImpl::ExampleViewModelImpl() {
  ++g_live_count;
}

// Should the send task still run after this point, its weak pointer no longer locks and it does
// nothing.
ExampleViewModelImpl::~ExampleViewModelImpl() {
  --g_live_count;
  send_timer_.reset();
}

int64_t ExampleViewModelImpl::live_count() {
  return g_live_count;
}

// The last pick is forgotten together with the clock, since readings of two clocks cannot be
// compared. With a mark of 5 s from the old clock and a new one at 1 s, the difference would be
// negative and the pick refused.
void ExampleViewModelImpl::SetClock(int64_t (*now_ns)()) {
  g_now_ns = now_ns ? now_ns : &RealSteadyNowNs;
  g_last_pick_ns = 0;
}

void ExampleViewModelImpl::OnCreate() {
  CHECK_ON_LOOPER(checker_, "OnCreate");
  kevda::ViewModel::OnCreate();
  // These subscriptions are made in the view model's scope, which ties them to its life without
  // any bookkeeping here.
  if (ExampleBizModelStub* model = ExampleModel()) {
    model->Subscribe<ExampleBizModelStub::OnAccountChangedEvent>(
        view_model_scope(), ExampleBizModelStub::kEventOnAccountChangedEvent,
        [](const ExampleBizModelStub::OnAccountChangedEvent&) {});
    // The constructor has already counted this page, so the first live one gets "example1". The
    // number is the count at this moment, not a lasting identity.
    const std::string target = "example" + std::to_string(g_live_count);
    model->Subscribe<ExampleBizModelStub::BadgeInfoChangedEvent>(
        view_model_scope(), ExampleBizModelStub::kEventBadgeInfoChangedEvent,
        kevda::EventTarget(target),
        [](const ExampleBizModelStub::BadgeInfoChangedEvent&) {});
  }
  if (Channel* channel = ExampleChannel()) {
    channel->SubscribeScreenOrientationChangedEvent(
        view_model_scope(), view_context(),
        [](const Channel::ScreenOrientationChangedEvent&) {});
  }
  if (Channel* channel = ExampleChannel()) {
    Channel::SystemBarStateChangedEventArgs args;
    args.system_bar_type = 0;
    channel->SubscribeSystemBarStateChangedEvent(
        view_model_scope(), view_context(), std::move(args),
        [](const Channel::SystemBarStateChangedEvent&) {});
  }
  // Without this model OnCreate ends here, so steps that do not depend on it belong above.
  kevda::BaseModel* reddot = BizModelOf("kReddot");
  if (!reddot)
    return;
  // The object's address serves as the subscriber's token: it is unique among live view models and
  // is kept as a plain number, so the end action needs no pointer to the page.
  const uint64_t token =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this));
  // Set up before the subscription it undoes. The model is looked up again when the scope ends,
  // instead of being captured, because it may be gone by then.
  view_model_scope().MakeSubscription()->SetEndAction(
      [token](kevda::Subscription&) {
        if (kevda::BaseModel* again = BizModelOf("kReddot"))
          again->UnsubscribeAll(token);
      });
  reddot->SubscribeWithLocation(
      1, token, [](const kevda::Variant*) {}, FROM_HERE);
}

void ExampleViewModelImpl::InitStates() {
  CHECK_ON_LOOPER(checker_, "InitStates");
  kevda::ViewModel::InitStates();
  kevda::Resources& res = resources();
  title_->SetFrom(res.GetString(strings::kTitleNoMessage));
  send_button_text_->SetFrom(res.GetString(strings::kSendMessage));
  pick_image_button_text_->SetFrom(res.GetString(strings::kPickImage));
  // A state that already follows a source is detached from it before it is given another, here and
  // wherever a title is replaced.
  formatted_content_->mutable_impl()->DetachSource();
  // The arguments have to match the type list of FormattedContentId place by place, 22 in all. The
  // long values stay within 32 bits, since long is that narrow on some platforms; hence the cast
  // of 4294967295 for the unsigned long.
  formatted_content_->SetFrom(res.FormatString(
      FormattedContentId(strings::kFormattedString), "Hello, World", -123,
      -1234567890L, -1234567890123456789LL, 255, 0xFFFFL, 0x7FFFFFFFFFFFFFFFLL,
      255, 0xFFFFL, 0x7FFFFFFFFFFFFFFFLL, 255, 0xFFFFL, 0x7FFFFFFFFFFFFFFFLL,
      std::numeric_limits<uint32_t>::max(),
      static_cast<unsigned long>(std::numeric_limits<uint32_t>::max()),
      std::numeric_limits<unsigned long long>::max(), 3.1415926f,
      3.1415926535898, 31415.926f, 31415.926535898, 31415.926f,
      31415.926535898));
}

void ExampleViewModelImpl::OnViewAttachedToWindow() {
  kevda::ViewModel::OnViewAttachedToWindow();
}

void ExampleViewModelImpl::OnViewDetachedFromWindow() {
  kevda::ViewModel::OnViewDetachedFromWindow();
}

void ExampleViewModelImpl::OnDispose() {
  kevda::ViewModel::OnDispose();
}

void ExampleViewModelImpl::HandleSendMessage(SendMessageArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleSendMessage");
  // The message being sent is not in the list yet, hence the added one: with two messages present,
  // both places of the title show 3.
  const int32_t n =
      static_cast<int32_t>(messages_->GetValue().messages.size()) + 1;
  title_->mutable_impl()->DetachSource();
  title_->SetFrom(resources().FormatString(
      SendingTitleId(strings::kTitleSendingMessage), n, n));
  // Stays off while the message is on its way; CompleteSend turns it on again.
  send_button_enabled_->SetValue(false);
  // The timer is the view model's, so its task holds the view model weakly:
  // a strong hold would keep a released page's view model alive. It runs on
  // kevda's main looper, where the view model's actions run.
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  send_timer_ = base::threading::CreateTimer(
      LooperThread::MainLooper(),
      [weak, args = std::move(args)] {
        // weak_from_this gives the base type, so the cast restores the page's own type; it yields
        // null as well when the page is gone.
        if (auto alive =
                std::dynamic_pointer_cast<ExampleViewModelImpl>(weak.lock())) {
          alive->CompleteSend(args);
        }
      },
      FROM_HERE);
  if (send_timer_)
    send_timer_->Start(kSendDelayMs, false);
}

void ExampleViewModelImpl::CompleteSend(const SendMessageArgs& args) {
  CHECK_ON_LOOPER(checker_, "CompleteSend");
  // Works on a copy and publishes it as a whole, so observers do not see a half-changed list.
  ConversationMessages messages = messages_->GetValue();
  ConversationMessage message;
  message.content = args.message;
  message.msg_id = args.msg_id;
  messages.messages.push_back(std::move(message));
  messages.conversation_id = args.conversation_id;
  title_->mutable_impl()->DetachSource();
  // The count is read before the list is moved into its state below; afterwards the local copy
  // could no longer be relied on for its size.
  title_->SetFrom(resources().FormatString(
      CountTitleId(strings::kTitleMsgCount),
      static_cast<unsigned long>(messages.messages.size())));
  messages_->SetValue(std::move(messages));
  send_button_enabled_->SetValue(true);
}

void ExampleViewModelImpl::HandleDeleteMessage(DeleteMessageArgs&& args) {
  CHECK_ON_LOOPER(checker_, "HandleDeleteMessage");
  ExampleBizModelStub* model = ExampleModel();
  if (!model)
    return;
  ExampleBizModelStub::SetConfigArgs set;
  set.key = args.msg_id;
  set.value.value_a = 4;
  // The message's id is the key of the stored value. The call belongs to the view model's scope,
  // and its result needs no action here.
  auto job = model->AsyncCall<ExampleBizModelStub::SetConfigResult>(
      view_model_scope(), ExampleBizModelStub::kMethodSetConfig,
      std::move(set));
  job->OnResult([](const ExampleBizModelStub::SetConfigResult&) {});
}

void ExampleViewModelImpl::HandlePickImage(PickImageArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandlePickImage");
  const int64_t now = SteadyNowNs();
  // A pick exactly one interval after the last is let through. A refused one leaves the mark
  // alone, so steady tapping still gets through once the interval has passed.
  if (now - g_last_pick_ns < kPickIntervalNs)
    return;
  // Marked before the permission is known, so an attempt that ends in a refusal or an error uses
  // up the interval too.
  g_last_pick_ns = now;

  Channel* channel = ExampleChannel();
  if (!channel)
    return;
  Channel::GetPermissionGrantStateArgs state_args;
  state_args.permissions = kImagePermission;
  auto granted = channel->GetPermissionGrantState(view_context(), state_args);
  // An error and a plain "not granted" are treated alike: both go on to ask for the permission.
  if (granted && granted.value().granted) {
    PerformPickImage();
    return;
  }
  std::function<void(
      kevda::Result<Channel::RequestPermissionsResult, kevda::GenericError>)>
      done;
  auto job =
      ChannelJob<Channel::RequestPermissionsResult>(view_model_scope(), &done);
  Channel::RequestPermissionsArgs request_args;
  request_args.permissions = kImagePermission;
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  job->OnResult([weak](const Channel::RequestPermissionsResult& result) {
       // The answer is a mask, so other bits in it do not matter: with the image bit at 0x10, an
       // answer of 0x30 passes and 0x20 ends the pick quietly.
       if ((result.granted & kImagePermission) == 0)
         return;
       if (auto alive =
               std::dynamic_pointer_cast<ExampleViewModelImpl>(weak.lock())) {
         alive->PerformPickImage();
       }
     })
      ->OnError([](const kevda::GenericError& error) {
        EXAMPLE_VM_LOG(3) << "request permission: error = " << error.ToString();
      });
  // The job's token goes along with the request, giving the channel a way to learn that the job
  // was cancelled.
  channel->RequestPermissions(view_context(), std::move(request_args),
                              std::move(done), job->token());
}

// Reached at once when the permission is already there, or later from the answer to the request,
// so it checks its looper and fetches the channel for itself.
void ExampleViewModelImpl::PerformPickImage() {
  CHECK_ON_LOOPER(checker_, "PerformPickImage");
  Channel* channel = ExampleChannel();
  if (!channel)
    return;
  std::function<void(
      kevda::Result<Channel::PickImageResult, kevda::GenericError>)>
      done;
  auto job = ChannelJob<Channel::PickImageResult>(view_model_scope(), &done);
  Channel::PickImageArgs args;
  args.image_source = 1;
  args.count = 1;
  std::weak_ptr<kevda::ViewModel> weak = weak_from_this();
  job->OnResult([weak](const Channel::PickImageResult& result) {
       // An empty list counts as success without a picture, and front() below needs at least one
       // entry.
       if (result.images.empty())
         return;
       auto alive =
           std::dynamic_pointer_cast<ExampleViewModelImpl>(weak.lock());
       if (!alive)
         return;
       // Refers into the result, which outlives this callback's use of it; the share arguments and
       // the state take their own copies.
       const std::string& path = result.images.front().path;
       if (Channel* again = ExampleChannel()) {
         Channel::ShareFileArgs share;
         share.path = path;
         (void)again->ShareFile(alive->view_context(), std::move(share));
       }
       // Set whatever the share call returned, so a failed share does not keep the picture off the
       // page.
       alive->background_image_path_->SetValue(path);
     })
      ->OnError([](const kevda::GenericError& error) {
        EXAMPLE_VM_LOG(3) << "pick image: error = " << error.ToString();
      });
  channel->PickImage(view_context(), std::move(args), std::move(done),
                     job->token());
}

ExampleDebugPanelViewModelImpl::ExampleDebugPanelViewModelImpl() = default;
ExampleDebugPanelViewModelImpl::~ExampleDebugPanelViewModelImpl() = default;

void ExampleDebugPanelViewModelImpl::OnCreate() {
  CHECK_ON_LOOPER(checker_, "OnCreate");
  kevda::ViewModel::OnCreate();
}

void ExampleDebugPanelViewModelImpl::InitStates() {
  CHECK_ON_LOOPER(checker_, "InitStates");
  kevda::ViewModel::InitStates();
  kevda::Resources& res = resources();
  // The panel's three fixed texts follow string resources, and they are set after the base class
  // has prepared its states.
  title_->SetFrom(res.GetString(strings::kDebugAssistantPanelTitle));
  switch_env_button_text_->SetFrom(res.GetString(strings::kSwitchEnv));
  basic_info_button_text_->SetFrom(res.GetString(strings::kBasicInfo));
}

void ExampleDebugPanelViewModelImpl::HandleOpenSwitchEnvPage(
    OpenSwitchEnvPageArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleOpenSwitchEnvPage");
}

void ExampleDebugPanelViewModelImpl::HandleOpenBasicInfoPage(
    OpenBasicInfoPageArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleOpenBasicInfoPage");
}

ExampleMessageItemViewModelImpl::ExampleMessageItemViewModelImpl() = default;
ExampleMessageItemViewModelImpl::~ExampleMessageItemViewModelImpl() = default;

void ExampleMessageItemViewModelImpl::OnCreate() {
  CHECK_ON_LOOPER(checker_, "OnCreate");
  kevda::ViewModel::OnCreate();
}

void ExampleMessageItemViewModelImpl::HandleBindMessageId(BindMessageIdArgs&&) {
  CHECK_ON_LOOPER(checker_, "HandleBindMessageId");
}

}  // namespace tv::Example

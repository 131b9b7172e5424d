#include "quenmark/models/example/example_biz_model_impl.h"

#include <utility>
#include <variant>

#include "base/location.h"
#include "base/threading/looper.h"
#include "quenmark/models/example/example_log.h"
#include "util/time/time_util.h"

#define EXAMPLE_MODEL_LOG(level) EXAMPLE_LOG("example_biz_model_impl", level)

namespace tv::Example {

namespace {

using base::threading::LooperThread;

}  // namespace

ExampleBizModelStub::DivideResult DivideInt32(int32_t dividend,
                                              int32_t divisor) {
  ExampleBizModelStub::DivideResult result;
  if (divisor == 0) {
    result.divide_by_zero = true;
    return result;
  }
  const int64_t wide_dividend = dividend;
  const int64_t wide_divisor = divisor;
  result.quotient = static_cast<int32_t>(static_cast<uint32_t>(
      static_cast<uint64_t>(wide_dividend / wide_divisor)));
  result.remainder = static_cast<int32_t>(wide_dividend % wide_divisor);
  return result;
}

ExampleBizModelImpl::ExampleBizModelImpl() = default;
ExampleBizModelImpl::~ExampleBizModelImpl() = default;

void ExampleBizModelImpl::OnInitialize() {
  ExampleBizModelStub::OnInitialize();
  // The timer lives no longer than the model, but its task may already be
  // queued when the model goes: it holds the model weakly.
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  timer_ = base::threading::CreateTimer(
      [weak] {
        if (auto alive =
                std::dynamic_pointer_cast<ExampleBizModelImpl>(weak.lock())) {
          alive->Tick();
        }
      },
      FROM_HERE);
  if (timer_)
    timer_->Start(kTickIntervalMs, true);
}

void ExampleBizModelImpl::OnUnInitialize() {
  ExampleBizModelStub::OnUnInitialize();
  timer_.reset();
}

void ExampleBizModelImpl::Tick() {
  auto account = std::make_unique<OnAccountChangedEvent>();
  account->user_id = kUserId;
  account->timestamp_ms = util::time::GetTimestampMsec();
  FireEvent(kEventOnAccountChangedEvent, std::move(account));

  int32_t counter = 0;
  ForEachBadgeInfoChangedEventTargets([&](const std::string& target) {
    BadgeInfoChangedEvent badge;
    badge.badge_count = counter;
    badge.has_badge = counter % 2 == 0;
    FireBadgeInfoChangedEvent(target, badge);
    ++counter;
  });
}

ExampleBizModelStub::AddResult ExampleBizModelImpl::OnInvokeCallAdd(
    AddArgs&& args) {
  AddResult result;
  result.sum = args.a + args.b;
  return result;
}

ExampleBizModelStub::DivideResult ExampleBizModelImpl::OnInvokeCallDivide(
    DivideArgs&& args) {
  return DivideInt32(args.dividend, args.divisor);
}

void ExampleBizModelImpl::PostDelayed(base::OnceClosure task) {
  std::shared_ptr<base::threading::Looper> main = LooperThread::MainLooper();
  if (!main) {
    EXAMPLE_MODEL_LOG(3) << "no main looper, the call is dropped";
    return;
  }
  main->PostTask(FROM_HERE, std::move(task), kAnswerDelayMs);
}

void ExampleBizModelImpl::OnInvokeAsyncCallGetConfig(
    kevda::AsyncCall<GetConfigArgs, GetConfigResult&&> call) {
  // Weakly only: a model released meanwhile is freed at once and the call
  // goes unanswered.
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  PostDelayed([weak, call = std::move(call)]() mutable {
    if (auto alive =
            std::dynamic_pointer_cast<ExampleBizModelImpl>(weak.lock())) {
      alive->AnswerGetConfig(std::move(call));
    }
  });
}

void ExampleBizModelImpl::OnInvokeAsyncCallSetConfig(
    kevda::AsyncCall<SetConfigArgs, SetConfigResult&&> call) {
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  PostDelayed([weak, call = std::move(call)]() mutable {
    if (auto alive =
            std::dynamic_pointer_cast<ExampleBizModelImpl>(weak.lock())) {
      alive->AnswerSetConfig(std::move(call));
    }
  });
}

void ExampleBizModelImpl::AnswerGetConfig(
    kevda::AsyncCall<GetConfigArgs, GetConfigResult&&> call) {
  GetConfigResult result;
  auto found = config_values_.find(call.args.key);
  if (found != config_values_.end()) {
    result.found = true;
    result.value = found->second;
  }
  if (call.callback)
    call.callback(std::move(result));
}

void ExampleBizModelImpl::AnswerSetConfig(
    kevda::AsyncCall<SetConfigArgs, SetConfigResult&&> call) {
  SetConfigResult result;
  auto [slot, inserted] =
      config_values_.insert_or_assign(call.args.key, call.args.value);
  (void)slot;
  result.replaced = !inserted;
  if (call.callback)
    call.callback(std::move(result));
}

}  // namespace tv::Example

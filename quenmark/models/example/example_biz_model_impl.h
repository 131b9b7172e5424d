#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/callback.h"
#include "base/threading/timer.h"
#include "quenmark/generated/example/example_type_models.h"

namespace tv::Example {

// The sample type model: two synchronous methods, two asynchronous ones
// answered 2000 ms later from the main looper, an account event and a
// targeted badge event fired on every tick of a 10000 ms timer, and a store
// of configuration values that lives as long as the model.
class ExampleBizModelImpl : public ExampleBizModelStub {
 public:
  static constexpr uint64_t kAnswerDelayMs = 2000;
  static constexpr uint64_t kTickIntervalMs = 10000;
  static constexpr char kUserId[] = "example_user_id";

  ExampleBizModelImpl();
  ~ExampleBizModelImpl() override;

 protected:
  void OnInitialize() override;
  void OnUnInitialize() override;
  AddResult OnInvokeCallAdd(AddArgs&& args) override;
  DivideResult OnInvokeCallDivide(DivideArgs&& args) override;
  void OnInvokeAsyncCallGetConfig(
      kevda::AsyncCall<GetConfigArgs, GetConfigResult&&> call) override;
  void OnInvokeAsyncCallSetConfig(
      kevda::AsyncCall<SetConfigArgs, SetConfigResult&&> call) override;

 private:
  void Tick();
  void PostDelayed(base::OnceClosure task);
  void AnswerGetConfig(kevda::AsyncCall<GetConfigArgs, GetConfigResult&&> call);
  void AnswerSetConfig(kevda::AsyncCall<SetConfigArgs, SetConfigResult&&> call);

  std::unordered_map<std::string, ConfigValue> config_values_;
  std::shared_ptr<base::threading::Timer> timer_;
};

// The quotient and remainder of 32-bit signed division, computed in 64 bits
// and answered in their low 32 bits, so that the smallest value divided by
// -1 gives itself and remainder 0 instead of trapping. Division by zero gives
// divide_by_zero and zeros.
ExampleBizModelStub::DivideResult DivideInt32(int32_t dividend,
                                              int32_t divisor);

}  // namespace tv::Example

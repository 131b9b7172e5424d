// The readiness state machine over the device-identity library that the
// device-identity service drives: Init once, Fetch when the identity must be
// refreshed, GetUSKeyInfo on demand from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kevda/services/lorvid/lorvid_sdk/lorvid_binding.h"

namespace kevda {

class LorvidQuery {
 public:
  struct LorvidQueryData {
    std::string lorvid16;  // always empty here
    std::string lorvid36;
  };
  // Null: the query found no identifier.
  using CallbackResult = std::shared_ptr<LorvidQueryData>;
  using Callback = std::function<void(const CallbackResult&)>;

  class Holder : public ILorvidSdkListener,
                 public std::enable_shared_from_this<Holder> {
   public:
    enum State : int32_t { kNotReady = 0, kInitialising = 1, kReady = 2 };

    Holder();
    ~Holder() override;

    bool Init(const std::string& app_key, bool enable_audit);
    bool Fetch(Callback callback);
    void OnLorvidResponse(const LorvidResponse& response) override;
    std::string GetUSKeyInfo(const std::string& lorvid36,
                             const std::string& bus_text);
    int32_t state() const { return state_.load(); }

   private:
    std::unique_ptr<LorvidSdkImpl> client_;
    std::string app_key_;
    bool enable_audit_ = false;
    std::mutex callback_mutex_;
    Callback callback_;
    std::atomic<int32_t> state_{kNotReady};
  };

  LorvidQuery();
  ~LorvidQuery();

  bool Init(const std::string& app_key, bool enable_audit);
  // False when not ready; the callback is then dropped. Otherwise the
  // callback runs later on the main looper (or never, when the library
  // gives no answer at all).
  bool Fetch(Callback callback);
  bool IsReady() const;
  // Any thread; empty when not ready.
  std::string GetUSKeyInfo(const std::string& lorvid36,
                           const std::string& bus_text) const;

 private:
  std::shared_ptr<Holder> CurrentHolder() const;

  mutable std::mutex holder_mutex_;
  std::shared_ptr<Holder> holder_;
};

}  // namespace kevda

// A transport for tests: it answers joins and leaves as a test told it to
// and raises the channel events the test asked for, in place of a voice
// service. It is installed by vomrex_test_transport_answer and removed by
// vomrex_shutdown (and so vomrex_test_reset).
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "vomrex/vomrex_test_hooks.h"

namespace vomrex::internal {
namespace {

struct Answer {
  int32_t result = VOMREX_OK;
  vomrex_variant* events = nullptr;  // an array of channel events, or null
};

class TestTransport : public Transport {
 public:
  ~TestTransport() override {
    for (auto& [call, answer] : answers_) {
      vomrex_variant_unref(answer.events);
    }
  }

  void SetAnswer(const std::string& call,
                 int32_t result,
                 const vomrex_variant* events) {
    std::lock_guard<std::mutex> lock(mu_);
    Answer& answer = answers_[call];
    answer.result = result;
    vomrex_variant_unref(std::exchange(answer.events, DeepCopy(events)));
  }

  int32_t Join(const std::string& channel,
               const vomrex_variant* parameters) override {
    (void)channel;
    (void)parameters;
    return Respond("join");
  }

  int32_t Leave(const std::string& channel) override {
    (void)channel;
    return Respond("leave");
  }

 private:
  // The call's result; its events go onto the event thread before the call
  // returns, as a transport that learns fast would raise them.
  int32_t Respond(const std::string& call) {
    std::vector<vomrex_variant*> events;
    int32_t result = VOMREX_OK;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = answers_.find(call);
      if (it != answers_.end()) {
        result = it->second.result;
        if (it->second.events != nullptr) {
          for (const vomrex_variant* event : it->second.events->items) {
            events.push_back(DeepCopy(event));
          }
        }
      }
    }
    for (vomrex_variant* event : events) {
      RaiseEvent("event.channel", event);
    }
    return result;
  }

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
};

std::mutex g_installed_mu;
std::weak_ptr<TestTransport> g_installed;

}  // namespace
}  // namespace vomrex::internal

extern "C" {

int32_t vomrex_test_transport_answer(const char* call,
                                     int32_t result,
                                     const vomrex_variant_t* channel_events) {
  using vomrex::internal::TestTransport;
  if (call == nullptr ||
      (std::string(call) != "join" && std::string(call) != "leave")) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  if (channel_events != nullptr && channel_events->type != VOMREX_TYPE_ARRAY) {
    return VOMREX_ERR_TYPE_MISMATCH;
  }
  std::lock_guard<std::mutex> lock(vomrex::internal::g_installed_mu);
  // The one installed, unless a reset removed it since.
  std::shared_ptr<TestTransport> transport =
      vomrex::internal::g_installed.lock();
  if (transport == nullptr) {
    transport = std::make_shared<TestTransport>();
    vomrex::internal::g_installed = transport;
    vomrex::internal::SetTransport(transport);
  }
  transport->SetAnswer(call, result, channel_events);
  return VOMREX_OK;
}

}  // extern "C"

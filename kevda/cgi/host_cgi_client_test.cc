/*
 * Checks the queues of a single host client: how many requests run, in which order they wait, and
 * what cancelling, account changes and configuration do to them. Add() hands the client a request
 * and CompleteOne() plays the service's part by reporting a made-up reply. The recording delegates
 * keep state changes and failures as text for comparison. Client and requests are touched only in
 * tasks of the main looper.
 */
#include "kevda/cgi/host_cgi_client.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/cgi/cgi_request_impl.h"

namespace kevda {
namespace {

class RecordingHostDelegate : public IHostCGIClientDelegate {
 public:
  void OnHostStateChanged(const std::string& host,
                          const HostCGIClientState& state) override {
    changes.push_back(host + (state == kRunning ? " running" : " idle"));
  }
  std::vector<std::string> changes;
};

// Keeps entries such as "r1 -500", request id and status, in the order of arrival.
class RecordingResponses : public ICGIResponseDelegate {
 public:
  int64_t OnResponse(CGIRequestImpl* request,
                     int32_t status,
                     const char*,
                     int32_t) override {
    statuses.push_back(request->GetRequestId() + " " + std::to_string(status));
    return 0;
  }
  std::vector<std::string> statuses;
};

// A host client on its own, with requests that never reach the network: no
// base request can be made for their URL, and the failure that reports is
// posted to the main looper. The client lives on the main looper, which runs
// on a thread of its own as in production: each case's steps run there in one
// task, so that nothing posted runs between them unless the case says so.
class HostCGIClientTest : public test::ApiClientTest {
 protected:
  HostCGIClientTest() : ApiClientTest() {}

  void SetUp() override {
    ApiClientTest::SetUp();
    OnMain([&] {
      client_ = std::make_unique<HostCGIClient>("h");
      client_->SetDelegate(&delegate_);
    });
  }
  void TearDown() override {
    // The delegate goes first, so cancelling reports nothing to it. The client must drop its plain
    // pointers before the requests are destroyed.
    OnMain([&] {
      if (client_) {
        client_->RemoveDelegate(&delegate_);
        client_->CancelAll();
      }
      requests_.clear();
      client_.reset();
    });
    ApiClientTest::TearDown();
  }

  // Ids count up from "r0" in the order of the calls and do not repeat, since requests_ only grows
  // during a case. The returned pointer survives that growth, because the vector holds owning
  // pointers and not the requests themselves.
  CGIRequestImpl* Add(bool high_priority = false, bool account_bound = true) {
    auto request = std::make_unique<CGIRequestImpl>(
        std::weak_ptr<base::threading::MessageHandler>(), nullptr);
    request->SetUrl("ftp://h/x");
    request->SetRequestId("r" + std::to_string(requests_.size()));
    request->SetAdmission(&responses_);
    if (high_priority)
      request->SetHighPriority();
    request->SetCancelWhenAccountChanged(account_bound ? 1 : 0);
    client_->Request(request.get());
    requests_.push_back(std::move(request));
    return requests_.back().get();
  }
  // Completes the oldest running request.
  void CompleteOne(int32_t status, bool http3) {
    for (auto& request : requests_) {
      // The client does not expose its running queue: a request it can find that is not waiting
      // must be running.
      if (client_->FindRequest(request->GetRequestId()) &&
          std::find(client_->waiting_queue().begin(),
                    client_->waiting_queue().end(),
                    request.get()) == client_->waiting_queue().end()) {
        CGIResponseMsg record;
        record.status_code = status;
        record.uses_http3 = http3;
        client_->OnRequestComplete(request.get(), record);
        return;
      }
    }
    ADD_FAILURE() << "nothing running";
  }

  RecordingHostDelegate delegate_;
  RecordingResponses responses_;
  std::unique_ptr<HostCGIClient> client_;
  std::vector<std::unique_ptr<CGIRequestImpl>> requests_;
};

// Forty requests are enough for the whole case: 37 get started and three are still waiting at the
// end.
TEST_F(HostCGIClientTest, LimitIsOneUntilA200ThenFollowsTheLastTransport) {
  OnMain([&] {
    for (int i = 0; i < 40; ++i)
      Add();
    EXPECT_EQ(client_->running_count(), 0u);
    ASSERT_TRUE(client_->TryStart());
    EXPECT_EQ(delegate_.changes, std::vector<std::string>{"h running"});
    EXPECT_EQ(client_->running_count(), 1u);

    const struct {
      int32_t status;
      bool http3;
      uint32_t limit;
      // Running count after the step. At the 404 the limit drops from 15 to 5, but only the
      // completed request leaves, so 14 go on and none is started; the next 200 without HTTP/3
      // leaves 13.
      size_t running;
    } steps[] = {
        {500, false, 1, 1},  {200, false, 5, 5},  {200, true, 15, 15},
        {404, false, 5, 14}, {200, false, 5, 13}, {200, true, 15, 15},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(testing::Message() << s.status << " http3 " << s.http3);
      CompleteOne(s.status, s.http3);
      EXPECT_EQ(client_->CurrentLimit(), s.limit);
      EXPECT_EQ(client_->running_count(), s.running);
    }

    // A network change: back to one at a time until the next 200.
    client_->OnConnectivityChanged(nullptr);
    EXPECT_EQ(client_->CurrentLimit(), 1u);
    // 19 here: 21 of the 40 were started during the steps above.
    const size_t waiting = client_->waiting_count();
    // Takes the running count from 15 down to 1. It never falls below the limit of 1, so no
    // waiting request is started.
    for (int i = 0; i < 14; ++i)
      CompleteOne(500, false);
    EXPECT_EQ(client_->running_count(), 1u);
    EXPECT_EQ(client_->waiting_count(), waiting);
    // Now the last running one ends and exactly one waiting request takes its place.
    CompleteOne(500, false);
    EXPECT_EQ(client_->running_count(), 1u);
    EXPECT_EQ(client_->waiting_count(), waiting - 1);
    // The 200 restores the limit at once, and with HTTP/3 it is 15, not 5.
    CompleteOne(200, true);
    EXPECT_EQ(client_->running_count(), 15u);
  });
}

TEST_F(HostCGIClientTest, IdleOnlyWhenNothingRunsAndNothingCanStart) {
  OnMain([&] {
    Add();
    Add();
    client_->TryStart();
    // The limit rises to 5, but only one request is left to start, so the host stays running and
    // reports nothing.
    CompleteOne(200, false);
    EXPECT_EQ(client_->running_count(), 1u);
    CompleteOne(200, false);
    EXPECT_EQ(client_->running_count(), 0u);
    EXPECT_EQ(delegate_.changes,
              (std::vector<std::string>{"h running", "h idle"}));
    // With nothing waiting the host stays idle.
    EXPECT_FALSE(client_->TryStart());
    // A new request to an idle host waits for the service's TryStart.
    Add();
    EXPECT_EQ(client_->running_count(), 0u);
    EXPECT_EQ(client_->waiting_count(), 1u);
  });
}

TEST_F(HostCGIClientTest, HighPriorityRequestsQueueTogetherAtTheFront) {
  OnMain([&] {
    Add();
    client_->TryStart();  // occupies the only place
    CGIRequestImpl* high = Add(true);
    CGIRequestImpl* normal1 = Add();
    CGIRequestImpl* normal2 = Add();
    CGIRequestImpl* high2 = Add(true);
    // Counted at the moment of queueing: high, high2, normal1 and normal2. Later arrivals do not
    // change it.
    EXPECT_EQ(high2->waiting_queue_length(), 4u);
    CGIRequestImpl* normal3 = Add();
    EXPECT_EQ(normal3->waiting_queue_length(), 5u);
    EXPECT_EQ(
        client_->waiting_queue(),
        (std::vector<CGIRequestImpl*>{high, high2, normal1, normal2, normal3}));
  });
}

TEST_F(HostCGIClientTest, CancelRemovesHeldRequestsOnly) {
  OnMain([&] {
    Add();
    client_->TryStart();
    CGIRequestImpl* waiting = Add();
    EXPECT_TRUE(client_->Cancel(waiting));
    EXPECT_EQ(client_->waiting_count(), 0u);
    // The client no longer holds it, so the second call finds it in neither queue.
    EXPECT_FALSE(client_->Cancel(waiting));
    // The same id twice keeps the first copy only; the twin has no URL.
    CGIRequestImpl* first = Add();
    // Refused by its id although it is another object. The client keeps no pointer to it, so it
    // may die at the end of this task.
    auto twin = std::make_unique<CGIRequestImpl>(
        std::weak_ptr<base::threading::MessageHandler>(), nullptr);
    twin->SetRequestId(first->GetRequestId());
    client_->Request(twin.get());
    EXPECT_EQ(client_->waiting_count(), 1u);
    EXPECT_EQ(log_.Count("request already in host cgi client:nullptr"), 1u);
    EXPECT_TRUE(client_->Cancel(first));
  });
}

TEST_F(HostCGIClientTest, AccountChangeFailsMarkedRequestsAndKeepsTheOthers) {
  OnMain([&] {
    // r0 runs and is not marked; r1 and r2 are marked and wait; r3 is not marked and waits.
    CGIRequestImpl* kept = Add(false, /*account_bound=*/false);
    client_->TryStart();
    Add();
    Add();
    Add(false, false);
    client_->CancelWhenAccountChanged();
    // r0 still holds the only place, so r3 goes on waiting and the host stays running.
    EXPECT_EQ(client_->running_count(), 1u);
    EXPECT_EQ(client_->waiting_count(), 1u);
    EXPECT_TRUE(client_->IsRunning());
    EXPECT_EQ(client_->FindRequest(kept->GetRequestId()), kept);
  });
  // The failures were posted: they reach their delegate once the main
  // looper runs.
  RunMain();
  // Read on the main looper, where the delegate writes them. The failures come in queue order.
  EXPECT_EQ(FromMain([&] { return responses_.statuses; }),
            (std::vector<std::string>{"r1 -500", "r2 -500"}));
}

TEST_F(HostCGIClientTest, ConfigurationOnlyLowersThePerHostLimits) {
  OnMain([&] {
    const struct {
      int64_t configured;
      uint32_t default_limit;
    } cases[] = {{8, 5}, {2, 2}, {-1, 5}, {0, 0}, {5, 5}};
    Add();
    client_->TryStart();
    // Without a 200 the limit would be 1 whatever is configured; without HTTP/3 it is the default
    // limit that shows.
    CompleteOne(200, false);
    for (const auto& c : cases) {
      adapters_.config->Set(
          "infra.network.max_concurrent_request_in_host_default_switch",
          c.configured);
      adapters_.config->Set(
          "infra.network.max_concurrent_request_in_host_quic_switch",
          c.configured);
      // Still 5 from the start or from the end of the previous round: storing a value does not
      // reach the client by itself.
      EXPECT_EQ(client_->CurrentLimit(), 5u) << "read only at a change";
      client_->OnConfigChanged(
          "infra.network.max_concurrent_request_in_host_default_switch");
      EXPECT_EQ(client_->CurrentLimit(), c.default_limit) << c.configured;
      adapters_.config->Set(
          "infra.network.max_concurrent_request_in_host_default_switch",
          int64_t{5});
      adapters_.config->Set(
          "infra.network.max_concurrent_request_in_host_quic_switch",
          int64_t{15});
      // The client ignores which key changed, so this one call brings back 5 and 15 for the next
      // round.
      client_->OnConfigChanged("any");
    }
  });
}

}  // namespace
}  // namespace kevda

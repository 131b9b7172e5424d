// Tests only: a started runtime (its main looper on a thread of its own),
// the MCP peer (tests/peers/mcp/mcp_peer.py) and a client delegate that records
// what reaches it.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/net/http_client.h"
#include "base/net/test_peer_for_test.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/platform/desktop/desktop_network_fakes_for_test.h"
#include "kevda/services/mcp/mcp_client.h"

namespace kevda::mcp::test {

inline constexpr char kMcpPeer[] = "tests/peers/mcp/mcp_peer.py";

// The descriptors this process has open.
inline size_t OpenDescriptors() {
  size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    ++count;
  }
  return count;
}

class MCPTestPeer : public base::net::test::TestPeer {
 public:
  MCPTestPeer() : TestPeer(kMcpPeer, {}) {}
  int decoy_port() const {
    const size_t at = ready_line().find("DECOY ");
    return at == std::string::npos ? 0
                                   : std::atoi(ready_line().c_str() + at + 6);
  }
};

// One request the peer saw.
struct PeerRecord {
  int port = 0;
  std::string method;
  std::string path;
  base::json::JsonValue headers;
  base::json::JsonValue body;  // the posted JSON, null for a GET
};

// One event the peer wrote to a stream (or tried to: `sent` false).
struct SentEvent {
  std::string scenario;
  std::string event;
  base::json::JsonValue data;  // the event's JSON, null when it is none
  bool sent = false;
};

struct ClosedCall {
  int64_t code;
  std::string reason;
};

// Every call arrives on the main looper; the test thread reads under the
// lock.
class RecordingClientDelegate : public MCPClientDelegate {
 public:
  void OnInitialized(MCPClient* client) override {
    std::function<void(MCPClient*)> action;
    {
      std::lock_guard lock(mutex);
      ++initialized;
      action = on_initialized;
    }
    if (action)
      action(client);
  }
  void OnListToolsResult(MCPClient* client, ListToolsResult result) override {
    (void)client;
    std::lock_guard lock(mutex);
    list_results.push_back(std::move(result));
  }
  void OnCallToolResult(MCPClient* client, CallToolResult result) override {
    (void)client;
    std::lock_guard lock(mutex);
    call_results.push_back(std::move(result));
  }
  void OnClosed(MCPClient* client,
                int64_t code,
                const std::string& reason) override {
    (void)client;
    std::lock_guard lock(mutex);
    closed.push_back({code, reason});
  }

  template <typename T>
  T Read(const std::function<T(RecordingClientDelegate&)>& read) {
    std::lock_guard lock(mutex);
    return read(*this);
  }

  std::mutex mutex;
  std::function<void(MCPClient*)> on_initialized;
  int initialized = 0;
  std::vector<ListToolsResult> list_results;
  std::vector<CallToolResult> call_results;
  std::vector<ClosedCall> closed;
};

class MCPTest : public ::testing::Test {
 protected:
  MCPTest() : log_(/*start=*/false) {}

  void SetUp() override {
    ASSERT_NE(peer_.port(), 0);
    StartRuntimeForTest(log_);
    ASSERT_TRUE(base::threading::LooperThread::MainLooper());
  }
  void TearDown() override {
    EXPECT_TRUE(base::threading::test::RunOnMainLooper([this] { Release(); }));
    Runtime::ShutdownRuntime();
  }
  // Drops, on the main looper, what the test made there.
  virtual void Release() {}

  static bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    return base::threading::test::WaitUntil(done, ms);
  }
  // Moves the loopers' clock `ms` on at once, so that every timer due by
  // then (a time-out) runs, then lets the main looper finish what is due.
  static void PassTime(uint64_t ms) {
    {
      base::threading::test::ManualClock clock;
      clock.Advance(std::chrono::milliseconds(ms));
    }
    ASSERT_TRUE(base::threading::test::RunOnMainLooper([] {}));
  }

  std::string Url(const std::string& path) const { return peer_.Url(path); }

  // The body of a GET of the peer's `path`, fetched off the main looper;
  // empty when it fails.
  std::string Fetch(const std::string& path) {
    base::net::test::RecordingDelegate delegate;
    auto looper = base::threading::LooperThread::Create("fetch");
    auto http = base::net::CreateHttpClient(looper, &delegate, nullptr);
    auto request = base::net::CreateHttpRequest(
        peer_.Url(path), base::net::HttpMethod::kGet, true);
    if (!http || !request)
      return "";
    request->SetHttpsOnly(false);
    if (!http->Execute(std::move(request)) || !delegate.WaitForCompletions())
      return "";
    http.reset();
    looper->Quit();
    return delegate.TakeResult().body;
  }
  // The requests the peer has seen.
  std::vector<PeerRecord> Records() {
    std::vector<PeerRecord> records;
    base::json::JsonValue list;
    const std::string body = Fetch("/requests");
    if (list.ParseFromJson(body, body.size()) != 0)
      return records;
    for (size_t i = 0; i < list.Size(); ++i) {
      const base::json::JsonValue& item = list[i];
      PeerRecord record;
      record.port = static_cast<int>(item["port"].AsInteger());
      record.method = item["method"].AsString();
      record.path = item["path"].AsString();
      record.headers = item["headers"];
      const std::string text = item["body"].AsString();
      if (!text.empty())
        record.body.ParseFromJson(text, text.size());
      records.push_back(std::move(record));
    }
    return records;
  }
  // The events the peer has written to its streams, oldest first.
  std::vector<SentEvent> Sent() {
    std::vector<SentEvent> events;
    base::json::JsonValue list;
    const std::string body = Fetch("/sent");
    if (list.ParseFromJson(body, body.size()) != 0)
      return events;
    for (size_t i = 0; i < list.Size(); ++i) {
      const base::json::JsonValue& item = list[i];
      SentEvent event;
      event.scenario = item["scenario"].AsString();
      event.event = item["event"].AsString();
      event.sent = item["sent"].AsBoolean();
      const std::string text = item["data"].AsString();
      if (!text.empty())
        event.data.ParseFromJson(text, text.size());
      events.push_back(std::move(event));
    }
    return events;
  }
  // Waits until the peer has written (or tried to write) a reply carrying
  // a tool list on a stream of `scenario`: the moment a delayed listing
  // reply left, which nothing on the client's side marks.
  bool WaitForListingSent(const std::string& scenario) {
    return WaitFor([&] {
      for (const SentEvent& event : Sent()) {
        if (event.scenario == scenario && event.event == "message" &&
            event.data["result"]["tools"].IsArray())
          return true;
      }
      return false;
    });
  }
  // The posted messages whose path starts with `prefix`.
  std::vector<PeerRecord> Posts(const std::string& prefix) {
    std::vector<PeerRecord> posts;
    for (auto& record : Records()) {
      if (record.method == "POST" && record.path.rfind(prefix, 0) == 0)
        posts.push_back(std::move(record));
    }
    return posts;
  }

  kevda::test::LogCaptureForTest log_;
  kevda::test::ScopedNetworkAdapters adapters_;
  MCPTestPeer peer_;
};

}  // namespace kevda::mcp::test

// Tests only: the event-stream fixture (a started runtime whose main looper
// is the test's thread, the SSE peer on 127.0.0.1) with a sink in the
// report_event slot that records business and quality events alike, and
// helpers that write the stream fixtures where the peer can replay them.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/variant/variant.h"
#include "kevda/services/sse/sse_test_fixture_for_test.h"

namespace kevda::test {

struct RecordedReport {
  int32_t type = 0;  // 0 business, 1 quality
  std::string code;
  std::unordered_map<std::string, std::string> params;
};

class ChatStreamTest : public sse::test::SSETest {
 protected:
  void SetUp() override {
    sse::test::SSETest::SetUp();
    ClearReports();
    MutableRuntimeHooks().report_event =
        [](int32_t type, const std::string& code,
           std::unordered_map<std::string, std::string>&& params) {
          std::lock_guard lock(ReportsMutex());
          Reports().push_back({type, code, std::move(params)});
        };
  }

  void SetBoolConfig(const std::string& key, bool value) {
    adapters_.config->Set(key, base::variant::Variant(value));
    adapters_.config->Fire(key, key);
    RunMain();
  }

  static void ClearReports() {
    std::lock_guard lock(ReportsMutex());
    Reports().clear();
  }
  static std::vector<RecordedReport> ReportsOf(const std::string& code) {
    std::lock_guard lock(ReportsMutex());
    std::vector<RecordedReport> found;
    for (const auto& report : Reports()) {
      if (report.code == code)
        found.push_back(report);
    }
    return found;
  }
  static std::vector<std::string> ReportCodes() {
    std::lock_guard lock(ReportsMutex());
    std::vector<std::string> codes;
    for (const auto& report : Reports())
      codes.push_back(report.code);
    return codes;
  }

  // The path of tests/fixtures/chat_stream/<name> in the source tree.
  static std::string FixturePath(const std::string& name) {
    return std::string(TAVELIN_SOURCE_DIR) + "/tests/fixtures/chat_stream/" +
           name;
  }

  // Percent-encodes everything but unreserved characters.
  static std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        char buffer[4];
        std::snprintf(buffer, sizeof(buffer), "%%%02X", c);
        out += buffer;
      }
    }
    return out;
  }

  // The peer's URL that replays fixture `name` with `headers` (a JSON
  // object) and, after it, `tail`: "" ends the body, "hold" keeps the
  // connection open, "abort" resets it.
  std::string ReplayUrl(const std::string& name,
                        const std::string& headers = "{}",
                        const std::string& tail = "",
                        int status = 200) {
    std::string path = "/sse/replay?file=" + Escape(FixturePath(name)) +
                       "&headers=" + Escape(headers) +
                       "&status=" + std::to_string(status);
    if (!tail.empty())
      path += "&" + tail + "=1";
    return peer_.Url(path);
  }

 private:
  static std::mutex& ReportsMutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<RecordedReport>& Reports() {
    static std::vector<RecordedReport> reports;
    return reports;
  }
};

}  // namespace kevda::test

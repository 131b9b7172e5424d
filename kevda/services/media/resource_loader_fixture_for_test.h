// Tests only: read-aloud sessions whose cache files the tests write
// themselves, buffer by buffer on the file looper as the session manager
// does, on the real runtime with the test user signed in; and a record of
// the events a loader or the player manager hands on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/services/media/resource_loader.h"
#include "kevda/services/media/tts_file_fixture_for_test.h"
#include "kevda/services/media/tts_file_manager.h"
#include "platform/vomrex/src/devices/tone_for_test.h"

namespace kevda::test {

// What reached a loader's error handler or a player manager's delegate, in
// order. Written on the main looper, read by the test's thread.
class TTSEventRecord {
 public:
  struct Event {
    std::string session_id;
    std::string kind;  // "prepared", "completion", "error" or "loader"
    int32_t code = 0;
    std::string message;
  };

  void Add(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& session_id,
               const std::string& kind,
               int32_t code = 0) const {
    const auto events = Events();
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [&](const Event& e) {
          return e.session_id == session_id && e.kind == kind && e.code == code;
        }));
  }
  // The codes of the loader events of `session_id`.
  std::vector<int32_t> LoaderCodes(const std::string& session_id) const {
    std::vector<int32_t> codes;
    for (const Event& e : Events()) {
      if (e.session_id == session_id && e.kind == "loader")
        codes.push_back(e.code);
    }
    return codes;
  }
  bool WaitFor(const std::string& session_id,
               const std::string& kind,
               int32_t code = 0,
               uint64_t timeout_ms = 60000) const {
    return base::threading::test::WaitUntil(
        [&] { return Count(session_id, kind, code) > 0; }, timeout_ms);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class TTSSessionFileTest : public TTSFileCacheTest {
 protected:
  static constexpr uint32_t kPcmCodec = 0;
  static constexpr uint32_t kAacCodec = 3;

  void TearDown() override {
    for (const std::string& id : sessions_)
      TTSFileManager::GetInstance()->DeleteFile(id);
    sessions_.clear();
    TTSFileCacheTest::TearDown();
  }

  // Opens the cache file context of `session_id` for content `text`.
  void StartSession(const std::string& session_id, const std::string& text) {
    bool made = false;
    OnMain([&] {
      made = TTSFileManager::GetInstance()->InitFileContext(
          session_id, kVoice, kSource, Config(text));
    });
    ASSERT_TRUE(made) << session_id;
    sessions_.push_back(session_id);
  }

  // Appends `ms` of a loud 16-bit mono tone at `rate` in buffers of 100 ms,
  // as the synthesis callbacks would, and waits until they are on disk.
  void WritePcm(const std::string& session_id,
                uint32_t ms,
                uint32_t rate = 16000) {
    const std::vector<int16_t> tone = vomrex::devices::test::MakeTone(
        440, rate, size_t{rate} * ms / 1000, 12000, 1);
    const std::string bytes(reinterpret_cast<const char*>(tone.data()),
                            tone.size() * 2);
    const size_t step = size_t{rate} / 10 * 2;
    OnFile([&] {
      for (size_t at = 0; at < bytes.size(); at += step) {
        const std::string chunk = bytes.substr(at, step);
        EXPECT_TRUE(TTSFileManager::GetInstance()->WriteFile(
            session_id, chunk, kPcmCodec, static_cast<int32_t>(rate), 1, 2,
            static_cast<int32_t>(chunk.size() * 1000 / (rate * 2))));
      }
    });
    Settle();
  }

  // One buffer of any codec.
  void WriteBytes(const std::string& session_id,
                  const std::string& bytes,
                  uint32_t codec,
                  int32_t duration_ms) {
    OnFile([&] {
      EXPECT_TRUE(TTSFileManager::GetInstance()->WriteFile(
          session_id, bytes, codec, 16000, 1, 2, duration_ms));
    });
    Settle();
  }

  // The server's normal end of the stream, written and reported.
  void EndSession(const std::string& session_id) {
    OnFile([&] {
      TTSFileManager::GetInstance()->FileEOF(
          session_id, static_cast<int32_t>(TTSErrorType::kServerEOF), 0, "");
    });
    Settle();
    ASSERT_TRUE(RunUntil([&] {
      return TTSFileManager::GetInstance()->FileIsFinished(session_id);
    }));
  }

  static uint64_t FileSizeOf(const std::string& session_id) {
    return TTSFileManager::GetInstance()->GetFileSize(session_id);
  }
  static uint64_t TimeLengthOf(const std::string& session_id) {
    return TTSFileManager::GetInstance()->GetCurrentTimeLength(session_id);
  }
  static std::string UriOf(const std::string& session_id) {
    return TTSFileManager::GetInstance()->GetURI(session_id);
  }

  std::vector<std::string> sessions_;
};

}  // namespace kevda::test

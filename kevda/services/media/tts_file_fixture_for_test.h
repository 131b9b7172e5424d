// Tests only: the read-aloud cache on the real runtime (main and file
// loopers on threads of their own, as in production) with the test user
// signed in, so that the cache lives in "<case folder>/app/Users/<user>/
// tts/audio/". Files are checked with the system's tools run as
// subprocesses: soxi for WAV headers, ffprobe for AAC, md5sum for names and
// keys, sqlite3 for the completion store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/test_peer_for_test.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/media_records.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/media/media_cgi_fixture_for_test.h"
#include "kevda/services/media/tts_file.h"

namespace kevda::test {

// What `command` printed on its standard output.
inline std::string TTSToolOutput(const std::string& command) {
  return base::net::test::CommandOutput(command);
}

inline std::string TTSQuoted(const std::string& text) {
  return base::net::test::ShellQuoted(text);
}

// md5sum's digest of `text`.
inline std::string TTSMd5Sum(const std::string& text) {
  return TTSToolOutput("printf '%s' " + TTSQuoted(text) + " | md5sum")
      .substr(0, 32);
}

// What soxi says of `path` for one option ("-r" rate, "-c" channels, "-b"
// bits, "-s" samples, "-t" type).
inline std::string TTSSoxi(const std::string& option, const std::string& path) {
  return TTSToolOutput("soxi " + option + " " + TTSQuoted(path) +
                       " 2>/dev/null");
}

// The little-endian 32-bit value at `offset` of the file.
inline uint32_t TTSFileWord(const std::string& path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  unsigned char bytes[4] = {0, 0, 0, 0};
  in.read(reinterpret_cast<char*>(bytes), 4);
  return static_cast<uint32_t>(bytes[0]) |
         (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) |
         (static_cast<uint32_t>(bytes[3]) << 24);
}

inline std::string TTSFileBytes(const std::string& path) {
  // In blocks, not a character at a time.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// `bytes` of 16-bit PCM, a saw tooth that differs from buffer to buffer.
inline std::string TTSPcm(size_t bytes, int seed = 0) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i)
    data[i] =
        static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13) & 0x7F);
  return data;
}

class TTSFileCacheTest : public MediaCgiTest {
 protected:
  void SetUp() override {
    MediaCgiTest::SetUp();
    if (HasFatalFailure())
      return;
    file_looper_ = base::threading::LooperThread::FileLooper();
    ASSERT_NE(file_looper_, nullptr);
    cache_dir_ = FromMain([] { return TTSFile::GetURIPrefix(); });
    ASSERT_FALSE(cache_dir_.empty());
  }

  void TearDown() override {
    Settle();
    file_looper_.reset();
    MediaCgiTest::TearDown();
  }

  // Runs `task` on the file looper and returns once it ran.
  void OnFile(std::function<void()> task) {
    ASSERT_TRUE(
        base::threading::test::RunOnLooper(file_looper_, std::move(task)));
  }
  // Lets the file looper and then the main looper run what is due: the end
  // of a stream is written by a task the file looper posts to itself, and
  // reported by one it posts to the main looper.
  void Settle() {
    for (int round = 0; round < 2; ++round) {
      if (file_looper_)
        base::threading::test::RunLooperUntilIdle(file_looper_);
      RunMain();
    }
  }

  // The count of log lines so far that hold `needle`.
  size_t LogCount(const std::string& needle) const {
    return log_.Count(needle);
  }

  // A request whose content differs by `text`.
  static TTSUserConfig Config(const std::string& text) {
    TTSUserConfig config;
    config.conversation_id = "conv-1";
    config.agent_id = "agent-2";
    config.msg_id = "msg-3";
    config.index = 4;
    config.index32 = 4;
    config.trace_id = "trace-5";
    config.text = text;
    return config;
  }
  static constexpr char kVoice[] = "301";
  static constexpr uint32_t kSource = 2;

  // The cache file's path without extension, named as md5sum names the
  // content: the request's fields, the voice and the source, unseparated.
  std::string ContentPath(const TTSUserConfig& config,
                          const std::string& voice = kVoice,
                          uint32_t source = kSource) const {
    const std::string content = config.conversation_id + config.agent_id +
                                config.msg_id + voice + std::to_string(source) +
                                std::to_string(config.index32) +
                                config.trace_id + config.text;
    return cache_dir_ + TTSMd5Sum(content);
  }
  std::string StorePath() const { return cache_dir_ + TTSFile::kStoreName; }

  // The completion store as sqlite3 reads it: the duration under each key.
  std::map<std::string, int64_t> Records() const {
    std::map<std::string, int64_t> records;
    if (!std::filesystem::exists(StorePath()))
      return records;
    const std::string text =
        TTSToolOutput("sqlite3 " + TTSQuoted(StorePath()) +
                      " \"SELECT key || ' ' || value FROM kv ORDER BY key\"");
    size_t begin = 0;
    while (begin < text.size()) {
      size_t end = text.find('\n', begin);
      if (end == std::string::npos)
        end = text.size();
      const std::string line = text.substr(begin, end - begin);
      const size_t blank = line.find(' ');
      if (blank != std::string::npos)
        records[line.substr(0, blank)] = std::stoll(line.substr(blank + 1));
      begin = end + 1;
    }
    return records;
  }
  // The completion record of `path` (-1 when there is none).
  int64_t RecordOf(const std::string& path) const {
    const auto records = Records();
    auto it = records.find(TTSMd5Sum(path));
    return it == records.end() ? -1 : it->second;
  }
  // Changes the store with sqlite3, as a damaged or older cache would be.
  void StoreSql(const std::string& sql) const {
    ASSERT_TRUE(base::net::test::RunCommand(
        "sqlite3 " + TTSQuoted(StorePath()) + " " + TTSQuoted(sql)));
  }

  // The audio files of the cache directory (the store left out), by name.
  std::vector<std::string> AudioFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(cache_dir_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(TTSFile::kStoreName, 0) != 0)
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Signs the test user out and waits until no user directory is given.
  void SignOut() {
    PlatformLogout();
    ASSERT_TRUE(RunUntil([] { return !GetCurrentUserDirPath().has_value(); }));
  }

  // Names in the working directory that a cache without a directory would
  // have written there.
  static std::vector<std::string> CacheNamesInWorkingDir() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::current_path(), ec)) {
      const std::string name = entry.path().filename().string();
      const std::string ext = entry.path().extension().string();
      if (ext == ".wav" || ext == ".aac" || name == "tts" ||
          name.rfind(TTSFile::kStoreName, 0) == 0) {
        names.push_back(name);
      }
    }
    return names;
  }

  // A one-second ADTS AAC stream made by ffmpeg in the case's folder.
  std::string MakeAac() const {
    const std::string path = log_.temp().Path("tone.aac");
    EXPECT_TRUE(base::net::test::RunCommand(
        "ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=1 "
        "-ac 1 -ar 16000 -c:a aac -b:a 32k -f adts -y " +
        TTSQuoted(path)));
    return TTSFileBytes(path);
  }

  std::shared_ptr<base::threading::Looper> file_looper_;
  std::string cache_dir_;
};

}  // namespace kevda::test

// Tests only: a listener that records what a data manager tells, and a
// store folder of its own per test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrand/core/internal/data/data_manager.h"
#include "kestrand/core/internal/data/decoder.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::dynamic_resource::test {

// Turns each callback into one line of text, such as "change b=1>3", so a test can compare a whole
// sequence, order included, with a list of strings.
class RecordingListener : public kestrand::IDataChangeListener,
                          public kestrand::ILocalDataInitListener {
 public:
  void OnDataAdd(std::string key, kestrand::KestrandData value) override {
    Add("add " + key + "=" + value.config_value);
  }
  void OnDataChange(std::string key,
                    kestrand::KestrandData old_value,
                    kestrand::KestrandData new_value) override {
    Add("change " + key + "=" + old_value.config_value + ">" +
        new_value.config_value);
  }
  void OnDataDelete(std::string key) override { Add("delete " + key); }
  // Recorded even when the data is empty, which gives "biz " with a trailing space.
  void OnBizDataUpdate(const std::string& biz_data) override {
    Add("biz " + biz_data);
  }
  void OnAllDataUpdated() override { Add("all"); }
  void OnLocalDataInitComplete(int32_t error_code) override {
    // Recorded before the throw, so a test can see that a throwing listener was called.
    Add("init " + std::to_string(error_code));
    if (throws)
      throw std::runtime_error("listener fault");
  }

  // Returns a copy taken under the lock, so the result stays stable if more events arrive.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Read without the mutex: set it before the listener is registered.
  bool throws = false;

 private:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A fresh "<tmp>/<unique>/DynamicConfig", removed with the object.
class TempConfigDir {
 public:
  TempConfigDir() {
    base_ = util::file::MakeTempDirForTest("kestrand_test_");
    if (base_.empty())
      throw std::runtime_error("no temporary folder for the config");
    path_ = base_ + "/DynamicConfig";
    std::filesystem::create_directories(path_);
  }
  ~TempConfigDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. Removing
    // `base_` takes the unique parent folder along with the config folder.
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  const std::string& path() const { return path_; }
  const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::string path_;
};

// An answer item with op 1 whose value is `value`.
inline kestrand::Config Item(const std::string& key,
                             const std::string& value,
                             int32_t op = kestrand::kOpChanged) {
  kestrand::Config config(key);
  config.op = op;
  // The value is pasted in unescaped: "1" gives {"config_value":"1"}, but a quote or backslash in
  // it would alter or break the JSON.
  config.value = "{\"config_value\":\"" + value + "\"}";
  return config;
}

}  // namespace kevda::dynamic_resource::test

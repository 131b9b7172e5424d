// Test helper: the hub's key-value stores on the base layer's store files,
// one file per store name directly under the root folder. Only for tests;
// the application injects its own (names are taken as they are here).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/zkv/zkv.h"
#include "kestrand/core/internal/data/storage_protocol.h"

namespace pallox::testing {

// Passes strings, doubles, bools and key operations on to one store file. When the file cannot be
// opened, store_ is null and the other methods would dereference it, so IsOpen() has to be asked
// first, as the factory below does.
class ZkvStoreForTest : public MORVKVStorageProtocol {
 public:
  explicit ZkvStoreForTest(const std::string& path)
      : store_(base::zkv::ZKV::Concurrent(
            path,
            base::zkv::ZKVVersionConfig::
                KeepOldVersionAndUseLatestVersionForNewFile())) {}

  bool IsOpen() const { return store_ != nullptr; }

  bool containsKey(const std::string& key) override { return store_->Has(key); }
  std::vector<std::string> allKeys() override { return store_->AllKeys(); }
  // Byte values are not supported: storing reports failure and reading gives an empty vector,
  // whatever the key.
  bool setData(const std::vector<uint8_t>&, const std::string&) override {
    return false;
  }
  std::vector<uint8_t> dataForKey(const std::string&) override { return {}; }
  void removeValueForKey(const std::string& key) override {
    store_->Remove(key);
  }
  void removeValuesForKeys(const std::vector<std::string>& keys) override {
    for (const std::string& key : keys) {
      store_->Remove(key);
    }
  }
  // Takes the key first, while setStringForKey takes the value first. Both are strings, so swapped
  // arguments still compile.
  bool setString(const std::string& key, const std::string& value) override {
    return store_->SetString(key, value);
  }
  std::string getString(const std::string& key) override {
    return store_->GetString(key, "");
  }
  bool setDouble(double value, const std::string& key) override {
    return store_->SetDouble(key, value);
  }
  double doubleForKey(const std::string& key) override {
    return store_->GetDouble(key, 0);
  }
  bool setBool(bool value, const std::string& key) override {
    return store_->SetBool(key, value);
  }
  bool boolForKey(const std::string& key) override {
    return store_->GetBool(key, false);
  }
  bool setStringForKey(const std::string& value,
                       const std::string& key) override {
    return setString(key, value);
  }
  std::string stringForKey(const std::string& key) override {
    return getString(key);
  }
  std::vector<std::pair<std::string, std::string>> allStrings() override {
    return store_->AllStrings();
  }
  // Does nothing, so stored values stay; a test that needs an empty store has to remove the keys
  // itself.
  void clearAll() override {}
  void trim() override {}
  void clearMemoryCache() override {}
  // No lock is taken, so a group of calls between lock and unlock is not atomic.
  void lock() override {}
  void unlock() override {}
  void sync() override {}
  // The callback is dropped and will not run on changes.
  void setUpdateCallback(std::function<void(const std::string&)>) override {}

 private:
  std::shared_ptr<base::zkv::ZKV> store_;
};

class ZkvStoreFactoryForTest : public MORVKVStorageFactoryProtocol {
 public:
  // Null when the file cannot be opened, as the hub expects of a store.
  std::shared_ptr<MORVKVStorageProtocol> createStorage(const std::string& name,
                                                       bool) override {
    // Each call makes a new store object; the name is appended to the root as it is, so
    // setRootPath has to come first.
    auto store = std::make_shared<ZkvStoreForTest>(root() + name);
    if (!store->IsOpen()) {
      return nullptr;
    }
    return store;
  }
  void setRootPath(const std::string& directory) override {
    std::lock_guard<std::mutex> lock(mutex_);
    root_ = directory;
    // createStorage joins by plain appending: "/tmp/t" is kept as "/tmp/t/", and without the slash
    // a store "kv" would land in "/tmp/tkv". An empty directory becomes "/".
    if (root_.empty() || root_.back() != '/') {
      root_ += "/";
    }
  }

 private:
  std::string root() const {
    // Returns a copy made under the lock, so the file is opened without holding the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    return root_;
  }

  mutable std::mutex mutex_;
  std::string root_;
};

}  // namespace pallox::testing

// The desktop key-value storage of the remote-configuration client and the
// resource hub: one store file per storage under one root folder, on the
// base library's key-value store.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/zkv/zkv.h"
#include "kestrand/core/internal/data/storage_protocol.h"

namespace kevda::dynamic_resource {

class QuarneZKVStorageImpl : public MORVKVStorageProtocol {
 public:
  // Opens the store at `path`; a store that cannot be opened reads as empty
  // and refuses every write.
  explicit QuarneZKVStorageImpl(const std::string& path);
  ~QuarneZKVStorageImpl() override;

  bool IsOpen() const { return store_ != nullptr; }

  bool containsKey(const std::string& key) override;
  std::vector<std::string> allKeys() override;
  bool setData(const std::vector<uint8_t>& data,
               const std::string& key) override;
  std::vector<uint8_t> dataForKey(const std::string& key) override;
  void removeValueForKey(const std::string& key) override;
  void removeValuesForKeys(const std::vector<std::string>& keys) override;
  bool setString(const std::string& key, const std::string& value) override;
  std::string getString(const std::string& key) override;
  bool setDouble(double value, const std::string& key) override;
  double doubleForKey(const std::string& key) override;
  bool setBool(bool value, const std::string& key) override;
  bool boolForKey(const std::string& key) override;
  bool setStringForKey(const std::string& value,
                       const std::string& key) override;
  std::string stringForKey(const std::string& key) override;
  // In one statement of the store.
  std::vector<std::pair<std::string, std::string>> allStrings() override;
  void clearAll() override;
  void trim() override;
  void clearMemoryCache() override;
  void lock() override;
  void unlock() override;
  void sync() override;
  void setUpdateCallback(std::function<void(const std::string&)> cb) override;

 private:
  std::shared_ptr<base::zkv::ZKV> store_;
};

class QuarneZKVStorageFactoryImpl : public MORVKVStorageFactoryProtocol {
 public:
  static std::shared_ptr<QuarneZKVStorageFactoryImpl> GetInstance();

  // A store named `name` directly under the root folder. The name (it
  // carries a user id) is percent-encoded outside [A-Za-z0-9._-], and so
  // are "." and "..", so that a store never lies outside the root. Null
  // when the store cannot be opened (no folder, a damaged file); the file
  // is left untouched.
  std::shared_ptr<MORVKVStorageProtocol> createStorage(
      const std::string& name,
      bool multi_process) override;
  // Keeps the folder, with "/" appended unless it ends in "/" or "\".
  void setRootPath(const std::string& directory) override;
  std::string root_path() const;

  static std::string EncodeStorageName(const std::string& name);

 private:
  mutable std::mutex mutex_;
  std::string root_;
};

}  // namespace kevda::dynamic_resource

// The key-value storage the client's user injects, and its factory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Contract an injected store has to fulfil; apart from allStrings, each operation is left to the
// implementation. The typed getters return a bare value with no status, so containsKey is the call
// that can tell a missing key from a stored empty string, zero or false.
class MORVKVStorageProtocol {
 public:
  virtual ~MORVKVStorageProtocol() = default;
  virtual bool containsKey(const std::string& key) = 0;
  virtual std::vector<std::string> allKeys() = 0;
  virtual bool setData(const std::vector<uint8_t>& data,
                       const std::string& key) = 0;
  virtual std::vector<uint8_t> dataForKey(const std::string& key) = 0;
  virtual void removeValueForKey(const std::string& key) = 0;
  virtual void removeValuesForKeys(const std::vector<std::string>& keys) = 0;
  virtual bool setString(const std::string& key, const std::string& value) = 0;
  virtual std::string getString(const std::string& key) = 0;
  virtual bool setDouble(double value, const std::string& key) = 0;
  virtual double doubleForKey(const std::string& key) = 0;
  virtual bool setBool(bool value, const std::string& key) = 0;
  virtual bool boolForKey(const std::string& key) = 0;
  // Takes the value first, while setString takes the key first. Both arguments are strings, so a
  // swapped pair compiles without complaint.
  virtual bool setStringForKey(const std::string& value,
                               const std::string& key) = 0;
  virtual std::string stringForKey(const std::string& key) = 0;
  // Every key with what stringForKey(key) answers, for a load of the whole
  // store. A storage that can read them all at once should: this one asks
  // key by key.
  virtual std::vector<std::pair<std::string, std::string>> allStrings() {
    std::vector<std::pair<std::string, std::string>> items;
    for (std::string& key : allKeys()) {
      // The value has to be read before the key is moved into the pair; afterwards the key would
      // no longer hold a usable name.
      std::string value = stringForKey(key);
      items.emplace_back(std::move(key), std::move(value));
    }
    return items;
  }
  virtual void clearAll() = 0;
  virtual void trim() = 0;
  virtual void clearMemoryCache() = 0;
  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual void sync() = 0;
  virtual void setUpdateCallback(
      std::function<void(const std::string&)> cb) = 0;
};

class MORVKVStorageFactoryProtocol {
 public:
  virtual ~MORVKVStorageFactoryProtocol() = default;
  // The result is shared, so a storage lives as long as its last holder, independent of the
  // factory.
  virtual std::shared_ptr<MORVKVStorageProtocol> createStorage(
      const std::string& name,
      bool multi_process) = 0;
  virtual void setRootPath(const std::string& directory) = 0;
};

// The hub's view of one injected key-value store.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrand/core/internal/data/storage_protocol.h"

class PalloxConfigItem;

class PalloxKVStorageMediator {
 public:
  explicit PalloxKVStorageMediator(
      std::shared_ptr<MORVKVStorageProtocol> storage);

  // Each throws std::runtime_error when no store was given.
  std::vector<std::string> allKeys();
  // Never empty: a missing or unreadable text gives an item of defaults.
  std::shared_ptr<PalloxConfigItem> configItemForKey(std::string key);
  void removeValueForKey(std::string key);
  // The store's own answer.
  bool setString(std::string value, std::string key);
  void sync();
  void setUpdateCallback(std::function<void()> callback);

 private:
  MORVKVStorageProtocol& Store();

  std::shared_ptr<MORVKVStorageProtocol> storage_;
};

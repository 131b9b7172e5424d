#include "pallox/core/mediator/pallox_kv_storage_mediator.h"

#include <stdexcept>

#include "pallox/core/model/pallox_config_item.h"

PalloxKVStorageMediator::PalloxKVStorageMediator(
    std::shared_ptr<MORVKVStorageProtocol> storage)
    : storage_(std::move(storage)) {}

MORVKVStorageProtocol& PalloxKVStorageMediator::Store() {
  if (!storage_) {
    throw std::runtime_error("注入类未实现MORVKVStorageProtocol必要方法");
  }
  return *storage_;
}

std::vector<std::string> PalloxKVStorageMediator::allKeys() {
  return Store().allKeys();
}

std::shared_ptr<PalloxConfigItem> PalloxKVStorageMediator::configItemForKey(
    std::string key) {
  return std::make_shared<PalloxConfigItem>(Store().stringForKey(key));
}

void PalloxKVStorageMediator::removeValueForKey(std::string key) {
  Store().removeValueForKey(key);
}

bool PalloxKVStorageMediator::setString(std::string value, std::string key) {
  return Store().setStringForKey(value, key);
}

void PalloxKVStorageMediator::sync() {
  Store().sync();
}

void PalloxKVStorageMediator::setUpdateCallback(
    std::function<void()> callback) {
  Store().setUpdateCallback([callback](const std::string&) {
    if (callback) {
      callback();
    }
  });
}

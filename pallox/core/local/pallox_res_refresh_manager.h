// Decides which items are news for the refresh listeners: the first item of
// a resource id, and later items that differ in what a user of the resource
// cares about (version, switch, extra text, application range).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pallox/core/local/pallox_res_refresh_listener.h"
#include "pallox/core/model/pallox_config_item.h"

class PalloxResRefreshManager {
 public:
  // Empty and already held listeners are ignored.
  void addListener(std::shared_ptr<PalloxResRefreshListener> listener);
  // Calls the listeners outside the lock, on this thread. A listener that
  // throws is logged; the others are told all the same.
  void notifyWithConfig(std::shared_ptr<PalloxConfigItem> item);

 private:
  std::vector<std::shared_ptr<PalloxResRefreshListener>> copyListeners();

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<PalloxConfigItem>> lastItems_;
  std::vector<std::shared_ptr<PalloxResRefreshListener>> listeners_;
};

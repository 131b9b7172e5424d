// Holds back the downloads of a group of resources until every one of them
// has reached its download step, then starts them together, lowest order
// first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct PalloxBatchEntry {
  int32_t order = 0;
  // The download step's start; empty until that step has asked.
  std::function<void()> start;
};

class PalloxBatchCoordinator {
 public:
  // Makes `res_id` one of the resources the batch waits for.
  void addResource(const std::string& res_id);

  // Called by the download step instead of starting: a resource the batch
  // does not know starts at once.
  void requestStart(const std::string& res_id,
                    int32_t order,
                    std::function<void()> start);
  // The resource will not ask for a start (answered locally or joined).
  void finishResource(const std::string& res_id);
  // Starts every entry once all have asked; each start runs once.
  void startAllIfReady();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<PalloxBatchEntry>> entries_;
};

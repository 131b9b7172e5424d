// One of the hub's own worker queues: the task pool, with a task's escaping
// error written to the hub's log.
#pragma once

#include <cstdint>
#include <string>

#include "kestrand/core/util/task_thread_pool.h"

class PalloxOperationQueue : public kestrand::TaskThreadPool {
 public:
  PalloxOperationQueue(std::string name, int32_t thread_count);

  // Dropped once the queue stops.
  void addOperation(Task task) { Post(std::move(task)); }
};

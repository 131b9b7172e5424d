#include "kevda/services/performance/web_process_list_info_maintenance.h"

#include <unistd.h>

#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/async/async.h"
#include "base/log/log_writer.h"
#include "util/time/time_util.h"

namespace kevda {

ChildProcessPIDs CollectProcessTree(
    uint32_t root,
    const std::vector<performance::ProcessEntry>& entries) {
  ChildProcessPIDs result;
  std::unordered_map<uint32_t, std::vector<uint32_t>> children;
  std::unordered_set<uint32_t> web_processes;
  for (const performance::ProcessEntry& entry : entries) {
    if (entry.name == kWebProcessName)
      web_processes.insert(entry.pid);
    children[entry.parent_pid].push_back(entry.pid);
    if (result.webview_pid == 0 && entry.parent_pid == root &&
        entry.name == kWebEngineManagerName)
      result.webview_pid = entry.pid;
  }
  std::unordered_set<uint32_t> expanded;
  std::deque<uint32_t> queue{root};
  while (!queue.empty()) {
    uint32_t pid = queue.front();
    queue.pop_front();
    if (!expanded.insert(pid).second)
      continue;
    auto found = children.find(pid);
    if (found == children.end())
      continue;
    for (uint32_t child : found->second) {
      result.child_pids.push_back(child);
      if (web_processes.count(child) != 0)
        result.web_process_pids.push_back(child);
      queue.push_back(child);
    }
  }
  return result;
}

ChildProcessPIDs GetChildProcessPIDs(uint32_t root) {
  return CollectProcessTree(root, performance::ListProcesses());
}

WebProcessMaintainer::WebProcessMaintainer()
    : WebProcessMaintainer(static_cast<uint32_t>(getpid())) {}

WebProcessMaintainer::WebProcessMaintainer(uint32_t root) : self_pid_(root) {}

WebProcessMaintainer::~WebProcessMaintainer() = default;

void WebProcessMaintainer::UpdateWebProcessMetric() {
  const int64_t start = util::time::GetTickTimestampMsec();
  if (task_idle_) {
    task_idle_ = false;
    ++walks_;
    std::weak_ptr<WebProcessMaintainer> weak = weak_from_this();
    const uint32_t root = self_pid_;
    uint64_t id = base::async::Async::PostTaskWithScope(
        task_scope_, [root] { return GetChildProcessPIDs(root); },
        [weak](ChildProcessPIDs result) {
          std::shared_ptr<WebProcessMaintainer> self = weak.lock();
          if (!self)
            return;
          self->webview_pid_ = result.webview_pid;
          self->child_pids_ = std::move(result.child_pids);
          self->web_process_pids_ = std::move(result.web_process_pids);
          KLOG(6) << "child tree num: "
                  << static_cast<uint64_t>(self->child_pids_.size())
                  << ", web processes: "
                  << static_cast<uint64_t>(self->web_process_pids_.size());
          self->task_idle_ = true;
        },
        FROM_HERE);
    if (id == 0)
      task_idle_ = true;  // nothing runs tasks: a later request tries again
  }
  KLOG(6) << "cost: " << (util::time::GetTickTimestampMsec() - start) << "ms";
}

}  // namespace kevda

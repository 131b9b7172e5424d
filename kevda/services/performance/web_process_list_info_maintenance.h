// The list of the application's descendant processes, of the web engine's
// manager process and of the pages' web processes among them, for the memory
// and processor monitors. A walk
// of /proc runs on the async pool; its result replaces the list on the
// looper that asked for it. Requests, results and reads stay on that looper.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/async/async_task_scope.h"
#include "kevda/services/performance/process_facts.h"

namespace kevda {

// The web engine's one helper process shared by all views, started directly
// by the application.
inline constexpr char kWebEngineManagerName[] = "WebKitNetworkProcess";
// The web engine's process that runs one or more web views' pages.
inline constexpr char kWebProcessName[] = "WebKitWebProcess";

struct ChildProcessPIDs {
  std::vector<uint32_t> child_pids;  // every descendant, breadth first
  uint32_t webview_pid = 0;          // the manager among the direct children
  std::vector<uint32_t> web_process_pids;  // descendants named kWebProcessName
};

// The descendants of `root` among `entries` (ids ascending): breadth first,
// each id expanded once even where a reused id makes a cycle. The manager is
// the first direct child named kWebEngineManagerName; the web processes are
// the descendants named kWebProcessName, at any depth (a sandbox may stand
// between the application and them).
ChildProcessPIDs CollectProcessTree(
    uint32_t root,
    const std::vector<performance::ProcessEntry>& entries);

// CollectProcessTree over the processes running now.
ChildProcessPIDs GetChildProcessPIDs(uint32_t root);

class WebProcessMaintainer
    : public std::enable_shared_from_this<WebProcessMaintainer> {
 public:
  WebProcessMaintainer();
  // Tests only: the walk starts at `root` instead of this process.
  explicit WebProcessMaintainer(uint32_t root);
  virtual ~WebProcessMaintainer();

  // Starts a walk unless one is in flight; returns at once.
  void UpdateWebProcessMetric();

  uint32_t self_pid() const { return self_pid_; }
  uint32_t webview_pid() const { return webview_pid_; }
  const std::vector<uint32_t>& child_pids() const { return child_pids_; }
  const std::vector<uint32_t>& web_process_pids() const {
    return web_process_pids_;
  }
  bool idle() const { return task_idle_; }
  // Walks started so far (tests and the log).
  uint64_t walks() const { return walks_; }

 private:
  uint32_t self_pid_;
  uint32_t webview_pid_ = 0;
  std::vector<uint32_t> child_pids_;
  std::vector<uint32_t> web_process_pids_;
  bool task_idle_ = true;
  uint64_t walks_ = 0;
  base::AsyncTaskScope task_scope_;
};

}  // namespace kevda

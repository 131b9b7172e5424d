/*
 * Schedules uploads over two lists of raw request pointers, one running and one waiting. Upload
 * fixes a request's part size and parallel count from the configured strategies, then starts it or
 * queues it. Requests report back through messages to one shared handler, and each message counts
 * only while its request is still in the running list. A finish or a cancel of a running request
 * frees a slot, which pulls in the head of the waiting list. The lists have no lock, so entry
 * points check that they run on the service's looper.
 */
#include "kevda/services/kelvo/kelvo_upload_service_impl.h"

#include <algorithm>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/message_handler.h"
#include "kevda/cgi/http_request.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/kelvo/kelvo_upload_request.h"
#include "kevda/services/network/network_config_service.h"

namespace kevda {
namespace {

// In MiB. The cap also keeps the later shift inside int32_t: 100 << 20 is 104857600, while 2048 <<
// 20 would not fit.
constexpr int32_t kMaxPartSizeMiB = 100;
constexpr int32_t kMaxParallelCount = 10;

// Gives null both for a null pointer and for another implementation of the interface. The cast
// reads the object, so the pointer must still be alive.
KelvoUploadRequestImplInstance* AsImpl(IKelvoUploadRequest* request) {
  return dynamic_cast<KelvoUploadRequestImplInstance*>(request);
}

}  // namespace

void RegisterKelvoUploadServices() {
  RegisterService<IKelvoUploadService, KelvoUploadServiceImpl>();
}

// One scope is made here and shared by every request from CreateRequest.
KelvoUploadServiceImpl::KelvoUploadServiceImpl()
    : request_scope_(cgi::MakeHttpRequestScope()) {}

KelvoUploadServiceImpl::~KelvoUploadServiceImpl() = default;

void KelvoUploadServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  NetworkConfigService* config = QueryNetworkConfigService();
  // Without the config service there is no listener and no strategy table, and uploads run with
  // the fallback of 1 MiB parts, one at a time.
  if (!config)
    return;
  config->AddConfigChangeListener(kConfig_UploadFilePartFileStrategy, this);
  listening_ = true;
  // The listener reports changes, so the value already present has to be read once here.
  UpdateDatabaseAbility();
}

void KelvoUploadServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  // Comes before the early return, so transfers are stopped even if the listener was never added.
  CancelAll();
  if (!listening_)
    return;
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kConfig_UploadFilePartFileStrategy,
                                       this);
  listening_ = false;
}

// New strategies apply to later Upload calls; requests already running or waiting keep the sizes
// they were given.
void KelvoUploadServiceImpl::OnConfigChanged(const std::string& key) {
  CHECK_ON_LOOPER(checker_, "OnConfigChanged");
  KLOG(6) << "database ability changed, key:" << key;
  UpdateDatabaseAbility();
}

// Reads the strategy table from JSON. The new table is built aside and moved in whole, so a text
// that fails to parse leaves the previous table in force, whereas a valid empty array clears it.
void KelvoUploadServiceImpl::UpdateDatabaseAbility() {
  NetworkConfigService* config = QueryNetworkConfigService();
  if (!config)
    return;
  const std::string text =
      config->GetString(kConfig_UploadFilePartFileStrategy, "");
  KLOG(6) << "kConfig_UploadFilePartFileStrategy data:" << text;
  base::json::JsonValue value;
  if (value.ParseFromJson(text, text.size(), 2, true) != 0 ||
      !value.Contain("memory_threshold_contents") ||
      !value["memory_threshold_contents"].IsArray()) {
    KLOG(3) << "kConfig_UploadFilePartFileStrategy data parse error";
    return;
  }
  const base::json::JsonValue& list = value["memory_threshold_contents"];
  std::map<int32_t, PartFileStrategy> strategies;
  for (size_t i = 0; i < list.Size(); ++i) {
    const base::json::JsonValue& entry = list[i];
    // One incomplete entry is skipped without rejecting the rest of the list.
    if (!entry.Contain("memory_threshold") || !entry.Contain("part_file_size"))
      continue;
    PartFileStrategy strategy;
    strategy.part_file_size =
        static_cast<int32_t>(entry["part_file_size"].AsInteger());
    strategy.parallel_count =
        entry.Contain("parallel_count")
            ? static_cast<int32_t>(entry["parallel_count"].AsInteger())
            : 1;
    // Keyed by threshold, so when two entries name the same one the later entry wins. An entry
    // with threshold 0, part size 8 and no parallel count is stored under 0 as 8 and 1.
    strategies[static_cast<int32_t>(entry["memory_threshold"].AsInteger())] =
        strategy;
  }
  part_file_strategies_ = std::move(strategies);
}

// Returns the part size in bytes and the number of parts in flight, both at least 1 whatever the
// configuration holds. A chosen strategy of 8 and 3 gives 8388608 and 3; one of 500 and 20 is
// capped to 104857600 and 10; an empty table gives 1048576 and 1.
std::pair<int32_t, int32_t> KelvoUploadServiceImpl::GetUploadPartFileSize()
    const {
  int32_t part_size = 0;
  int32_t parallel_count = 0;
  bool found = false;
  for (const auto& [threshold, strategy] : part_file_strategies_) {
    if (threshold > 0)
      continue;
    // `found` lets the first candidate in even if its size is zero or negative. On equal sizes the
    // earlier one, with the lower threshold, stays.
    if (!found || strategy.part_file_size > part_size) {
      part_size = strategy.part_file_size;
      parallel_count = strategy.parallel_count;
      found = true;
    }
  }
  KLOG(6) << "part_size: " << part_size
          << ", parallel_count: " << parallel_count;
  // Negative values count as unset: shifted left, a negative part size
  // would become a huge unsigned one.
  if (part_size <= 0)
    part_size = 1;
  if (part_size > kMaxPartSizeMiB) {
    KLOG(1) << "part_size is too large, set to " << kMaxPartSizeMiB;
    part_size = kMaxPartSizeMiB;
  }
  if (parallel_count <= 0)
    parallel_count = 1;
  if (parallel_count > kMaxParallelCount) {
    KLOG(1) << "parallel_count is too large, set to " << kMaxParallelCount;
    parallel_count = kMaxParallelCount;
  }
  return {part_size << 20, parallel_count};
}

void KelvoUploadServiceImpl::SetMaxConcurrentCount(int32_t count) {
  CHECK_ON_LOOPER(checker_, "SetMaxConcurrentCount");
  // Comparisons with the queue size cast the limit to unsigned, where a negative value would turn
  // into a huge one and lift the limit.
  if (count < 0) {
    KLOG(1) << "negative max upload concurrent count refused: " << count;
    return;
  }
  // Running uploads above a lowered limit go on to their end. With a limit of 0 new requests just
  // wait.
  max_concurrent_count_ = count;
  KLOG(6) << "Set max upload concurrent  count to " << count << ".";
}

std::shared_ptr<base::threading::MessageHandler>
KelvoUploadServiceImpl::GetHandler() {
  // Made on first use and not in the constructor, because weak_from_this gives an empty pointer
  // until a shared_ptr owns the service. The callback holds the service weakly: a strong reference
  // would form a cycle with `handler_` and neither would be freed.
  if (!handler_) {
    std::weak_ptr<KelvoUploadServiceImpl> weak = weak_from_this();
    handler_ = base::threading::MessageHandler::Create(
        [weak](const base::threading::Message& message) {
          if (auto self = weak.lock())
            self->DispatchMsg(message);
          return true;
        },
        FROM_HERE);
  }
  return handler_;
}

IKelvoUploadRequest* KelvoUploadServiceImpl::CreateRequest() {
  CHECK_ON_LOOPER(checker_, "CreateRequest");
  return new KelvoUploadRequestImplInstance(GetHandler(), request_scope_);
}

void KelvoUploadServiceImpl::ReleaseRequest(IKelvoUploadRequest* request) {
  CHECK_ON_LOOPER(checker_, "ReleaseRequest");
  if (!request)
    return;
  // Takes the pointer out of the queues before the memory goes, so no queue keeps a dangling
  // entry. If the request was running, this also starts the next waiting one.
  Cancel(request);
  delete request;
}

// Compares addresses without reading the object, so it can be asked about a request that has
// already been deleted.
bool KelvoUploadServiceImpl::IsRunning(IKelvoUploadRequest* request) const {
  return std::find(running_queue_.begin(), running_queue_.end(), request) !=
         running_queue_.end();
}

// Returns true when the request was started or queued, and false for a null, foreign or already
// listed one. A request that has finished or been cancelled is in neither list and can be passed
// in again.
bool KelvoUploadServiceImpl::Upload(IKelvoUploadRequest* request,
                                    IKelvoUploadResponseDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "Upload");
  if (IsRunning(request)) {
    KLOG(1) << "request is already in running_queue!";
    return false;
  }
  if (std::find(waiting_queue_.begin(), waiting_queue_.end(), request) !=
      waiting_queue_.end()) {
    KLOG(1) << "request is already in waiting_queue!";
    return false;
  }
  if (!request) {
    KLOG(1) << "request is nullptr";
    return false;
  }
  const auto [part_size, parallel_count] = GetUploadPartFileSize();
  // The sizes are fixed here, even for a request that will wait. With the single-file limit equal
  // to the part size, both are 8388608 for 8 MiB parts.
  request->SetParallelCount(parallel_count);
  request->SetPartFileSize(static_cast<uint64_t>(part_size));
  request->SetSingleFileLimitSize(static_cast<uint64_t>(part_size));
  KelvoUploadRequestImplInstance* impl = AsImpl(request);
  if (!impl) {
    KLOG(1) << "invalid request";
    return false;
  }
  impl->set_delegate(delegate);
  if (running_queue_.size() < static_cast<uint32_t>(max_concurrent_count_)) {
    // Must come before Start: the started message is dropped unless the request is found in the
    // running queue.
    running_queue_.push_back(request);
    impl->Start();
  } else {
    waiting_queue_.push_back(request);
  }
  return true;
}

// Moves a waiting request to the head, so it takes the next free slot. It does not interrupt
// running ones, and returns false for a request that is not waiting.
bool KelvoUploadServiceImpl::PrioritizeRequest(IKelvoUploadRequest* request) {
  CHECK_ON_LOOPER(checker_, "PrioritizeRequest");
  auto it = std::find(waiting_queue_.begin(), waiting_queue_.end(), request);
  if (it == waiting_queue_.end())
    return false;
  waiting_queue_.erase(it);
  waiting_queue_.insert(waiting_queue_.begin(), request);
  return true;
}

// `it` must point into the running queue and is invalid afterwards. The delegate hears nothing of
// the stop, since a message still on its way finds the request no longer listed.
void KelvoUploadServiceImpl::StopRunning(
    std::vector<IKelvoUploadRequest*>::iterator it) {
  if (KelvoUploadRequestImplInstance* impl = AsImpl(*it))
    impl->CancelUploader();
  running_queue_.erase(it);
}

// Cancels at most one request, the first match, looking through the running queue before the
// waiting one. Only a running match frees a slot, so only that branch schedules another upload.
template <typename Match>
bool KelvoUploadServiceImpl::CancelFirst(Match match) {
  auto running =
      std::find_if(running_queue_.begin(), running_queue_.end(), match);
  if (running != running_queue_.end()) {
    StopRunning(running);
    ScheduleNextUpload();
    return true;
  }
  auto waiting =
      std::find_if(waiting_queue_.begin(), waiting_queue_.end(), match);
  if (waiting != waiting_queue_.end()) {
    waiting_queue_.erase(waiting);
    return true;
  }
  return false;
}

// A delegate that serves several uploads loses one per call; call again until it returns false to
// stop them all.
bool KelvoUploadServiceImpl::CancelByDelegate(
    IKelvoUploadResponseDelegate* delegate) {
  CHECK_ON_LOOPER(checker_, "CancelByDelegate");
  return CancelFirst([delegate](IKelvoUploadRequest* request) {
    KelvoUploadRequestImplInstance* impl = AsImpl(request);
    return impl && impl->delegate() == delegate;
  });
}

bool KelvoUploadServiceImpl::CancelByFilePath(const std::string& file_path) {
  CHECK_ON_LOOPER(checker_, "CancelByFilePath");
  return CancelFirst([&file_path](IKelvoUploadRequest* request) {
    return request && request->GetFilePath() == file_path;
  });
}

bool KelvoUploadServiceImpl::Cancel(IKelvoUploadRequest* request) {
  CHECK_ON_LOOPER(checker_, "Cancel");
  if (!request) {
    KLOG(1) << "request is nullptr";
    return false;
  }
  return CancelFirst(
      [request](IKelvoUploadRequest* entry) { return entry == request; });
}

// Empties both queues without starting anything or telling the delegates. The requests still
// belong to their callers, who have to release them.
void KelvoUploadServiceImpl::CancelAll() {
  CHECK_ON_LOOPER(checker_, "CancelAll");
  // Cancels in place and clears afterwards, because erasing entries one by one, as StopRunning
  // does, would invalidate this loop's iterators.
  for (IKelvoUploadRequest* request : running_queue_) {
    if (KelvoUploadRequestImplInstance* impl = AsImpl(request))
      impl->CancelUploader();
  }
  running_queue_.clear();
  waiting_queue_.clear();
}

// Starts at most one request, which matches the single slot each caller has just freed. After the
// limit drops from 3 to 1, the first finish leaves two running, so nothing starts yet.
void KelvoUploadServiceImpl::ScheduleNextUpload() {
  if (running_queue_.size() >= static_cast<uint32_t>(max_concurrent_count_) ||
      waiting_queue_.empty()) {
    return;
  }
  IKelvoUploadRequest* next = waiting_queue_.front();
  if (!next)
    return;
  // Moved between the queues before Start, for the same reason as in Upload.
  waiting_queue_.erase(waiting_queue_.begin());
  running_queue_.push_back(next);
  if (KelvoUploadRequestImplInstance* impl = AsImpl(next))
    impl->Start();
}

void KelvoUploadServiceImpl::DispatchMsg(
    const base::threading::Message& message) {
  CHECK_ON_LOOPER(checker_, "DispatchMsg");
  switch (message.what()) {
    case kKelvoUploadStarted:
      HandleStartedUpload(message);
      break;
    case kKelvoUploadFinished:
      HandleUploadFinish(message);
      break;
    case kKelvoUploadProgress:
      HandleUploadProgress(message);
      break;
    default:
      KLOG(1) << "un expeted status";
      break;
  }
}

void KelvoUploadServiceImpl::HandleStartedUpload(
    const base::threading::Message& message) {
  auto* payload =
      message.payload<KelvoUploadRequestImplInstance::StartedMessage>();
  IKelvoUploadRequest* request = payload ? payload->request : nullptr;
  if (!request) {
    KLOG(1) << "request is nullptr";
    return;
  }
  // The request may have been cancelled or deleted after the message was sent. This check must
  // stay ahead of AsImpl, which would read the object.
  if (!IsRunning(request))
    return;
  KelvoUploadRequestImplInstance* impl = AsImpl(request);
  if (impl && impl->delegate())
    impl->delegate()->OnUploadStart(request);
}

void KelvoUploadServiceImpl::HandleUploadProgress(
    const base::threading::Message& message) {
  auto* payload =
      message.payload<KelvoUploadRequestImplInstance::UploadProgressMessage>();
  IKelvoUploadRequest* request = payload ? payload->request : nullptr;
  if (!request) {
    KLOG(1) << "request is nullptr";
    return;
  }
  // Progress that arrives after a cancel ends here, so the delegate gets no more calls for that
  // upload.
  if (!IsRunning(request))
    return;
  KelvoUploadRequestImplInstance* impl = AsImpl(request);
  if (impl && impl->delegate())
    impl->delegate()->OnUploadProgress(request, payload->total,
                                       payload->uploaded);
}

void KelvoUploadServiceImpl::HandleUploadFinish(
    const base::threading::Message& message) {
  auto* payload =
      message.payload<KelvoUploadRequestImplInstance::UploadFinishMessage>();
  IKelvoUploadRequest* request = payload ? payload->request : nullptr;
  if (!request) {
    KLOG(1) << "request is nullptr";
    return;
  }
  auto it = std::find(running_queue_.begin(), running_queue_.end(), request);
  // A finish for a request no longer listed is ignored, and no slot is freed, since the cancel
  // already did that.
  if (it == running_queue_.end())
    return;
  // Erased before the delegate is called, so a release from inside that call finds nothing to
  // cancel and simply deletes the request, and `it` is not used after the queue may have changed.
  running_queue_.erase(it);
  KelvoUploadRequestImplInstance* impl = AsImpl(request);
  if (impl && impl->delegate()) {
    // The delegate may release and delete the request in this call.
    impl->delegate()->OnUploadFinish(
        request, payload->result, payload->error_code,
        payload->error_msg.c_str(), payload->full_uri.c_str(),
        payload->kelvo_id.c_str());
  }
  // Runs after the delegate, without touching the finished request again. If the delegate used the
  // free slot for a new Upload, the limit check inside leaves the waiting queue as it is.
  ScheduleNextUpload();
}

}  // namespace kevda

#include "quenmark/models/fail_over/fail_over_model_impl.h"

#include <memory>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "quenmark/platform/desktop/main_looper_call.h"

#define FAIL_OVER_LOG(level)                                         \
  if (::base::log::GetLogLevel() < (level)) {                        \
  } else                                                             \
    __logwriter((level), "fail_over_model_impl", __LINE__, __func__, \
                ::base::log::PrintLog, 1024)

namespace tv::Failover {

namespace {

using base::threading::LooperThread;

constexpr char kNoService[] = "FailOverService is null";

bool OnMainLooper() {
  std::shared_ptr<base::threading::Looper> main = LooperThread::MainLooper();
  return !main || main->IsCurrent();
}

}  // namespace

FailOverModelImpl::FailOverModelImpl() = default;

FailOverModelImpl::~FailOverModelImpl() {
  // The provider never calls OnUnInitialize at shut-down: without this the
  // service would keep calling a delegate that is gone.
  if (!delegate_added_)
    return;
  if (OnMainLooper())
    RemoveDelegate();
  else
    RunOnMainLooperAndWait(FROM_HERE, [this] { RemoveDelegate(); });
}

void FailOverModelImpl::OnInitialize() {
  if (kevda::FailOverService* service = kevda::QueryFailOverService()) {
    service->AddFailOverDelegate(this);
    delegate_added_ = true;
  } else {
    FAIL_OVER_LOG(1) << kNoService;
  }
  if (kevda::FailOverService* service = kevda::QueryFailOverService())
    service->StartWatchFailOver();
  else
    FAIL_OVER_LOG(1) << kNoService;
}

void FailOverModelImpl::OnUnInitialize() {
  if (!kevda::QueryFailOverService()) {
    FAIL_OVER_LOG(1) << kNoService;
    delegate_added_ = false;
    return;
  }
  RemoveDelegate();
}

void FailOverModelImpl::RemoveDelegate() {
  if (!delegate_added_)
    return;
  delegate_added_ = false;
  if (kevda::FailOverService* service = kevda::QueryFailOverService())
    service->RemoveFailOverDelegate(this);
}

FailOverBizModelStub::GetBackupHostsResult
FailOverModelImpl::OnInvokeCallGetBackupHosts(GetBackupHostsArgs&&) {
  GetBackupHostsResult result;
  if (kevda::FailOverService* service = kevda::QueryFailOverService())
    result.backup_hosts = service->GetBackupHosts();
  else
    FAIL_OVER_LOG(1) << kNoService;
  return result;
}

FailOverBizModelStub::IsInFailOverResult
FailOverModelImpl::OnInvokeCallIsInFailOver(IsInFailOverArgs&&) {
  IsInFailOverResult result;
  if (kevda::FailOverService* service = kevda::QueryFailOverService())
    result.in_fail_over = service->IsInFailOver();
  else
    FAIL_OVER_LOG(1) << kNoService;
  return result;
}

void FailOverModelImpl::OnBackupHostsChanged(
    const kevda::BackupHostMap& hosts) {
  if (OnMainLooper()) {
    FireBackupHostsChanged(hosts);
    return;
  }
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  PostToMainLooper(FROM_HERE, [weak, hosts] {
    if (auto alive = std::dynamic_pointer_cast<FailOverModelImpl>(weak.lock()))
      alive->FireBackupHostsChanged(hosts);
  });
}

void FailOverModelImpl::OnFailOverChanged(bool in_fail_over) {
  if (OnMainLooper()) {
    FireFailOverChanged(in_fail_over);
    return;
  }
  std::weak_ptr<kevda::Model> weak = weak_from_this();
  PostToMainLooper(FROM_HERE, [weak, in_fail_over] {
    if (auto alive = std::dynamic_pointer_cast<FailOverModelImpl>(weak.lock()))
      alive->FireFailOverChanged(in_fail_over);
  });
}

void FailOverModelImpl::FireBackupHostsChanged(
    const kevda::BackupHostMap& hosts) {
  std::string line;
  for (const auto& [host, backup] : hosts)
    line += host + ":" + backup + " ";
  FAIL_OVER_LOG(6) << line;
  auto event = std::make_unique<OnBackupHostsChangedEvent>();
  event->backup_hosts = hosts;
  FireEvent(kEventOnBackupHostsChangedEvent, std::move(event));
}

void FailOverModelImpl::FireFailOverChanged(bool in_fail_over) {
  auto event = std::make_unique<OnFailOverChangedEvent>();
  event->in_fail_over = in_fail_over;
  FireEvent(kEventOnFailOverChangedEvent, std::move(event));
}

}  // namespace tv::Failover

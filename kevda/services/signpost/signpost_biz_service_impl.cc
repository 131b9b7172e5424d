/*
 * Notes two facts about the process in OnInit, its creation time and whether this is a cold start,
 * and serves them afterwards as plain atomic reads. The cold start is decided by one empty marker
 * file in XDG_RUNTIME_DIR: the process that manages to create it is the cold one. Trace sections
 * are passed on under one fixed tag, and only while the enable flag is set.
 */
#include "kevda/services/signpost/signpost_biz_service_impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log/log_writer.h"
#include "util/signpost/signpost.h"

namespace kevda {

// No looper check: its flags and times are atomics.

namespace {

constexpr char kTraceTag[] = "com.halvenor.tavlin";

}  // namespace

void SignpostBizServiceImpl::OnInit() {
  KLOG(6) << "[SIGNPOST] OnInit";
  process_create_time_.store(util::signpost::GetProcessCreateTime());
  util::signpost::SignpostData::GetInstance();
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir == nullptr || *runtime_dir == '\0') {
    // Nothing outlives this process to tell later starts apart: every start
    // counts as the first.
    is_cold_startup_.store(true);
    KLOG(3) << "[SIGNPOST] no XDG_RUNTIME_DIR, cold start marker not made";
    return;
  }
  const std::string marker =
      std::string(runtime_dir) + "/" + kColdStartMarkerName;
  // O_CREAT with O_EXCL tests and creates in one step, so of two processes starting together just
  // one gets the descriptor. Nothing is written: the file's existence is the whole message.
  const int fd =
      ::open(marker.c_str(),
             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    is_cold_startup_.store(true);
    return;
  }
  // Another start came first; the flag keeps its initial false.
  if (errno == EEXIST)
    return;
  is_cold_startup_.store(true);
  KLOG(3) << "[SIGNPOST] global add atom error: "
          << static_cast<unsigned>(errno);
}

// The marker stays behind: removing it here would make the next process count as cold again.
void SignpostBizServiceImpl::OnUnInit() {}

void SignpostBizServiceImpl::InitSignpostService() {
  KLOG(6) << "[SIGNPOST] InitSignpostService";
}

void SignpostBizServiceImpl::UnInitSignpostService() {
  KLOG(6) << "[SIGNPOST] UnInitSignpostService";
}

void SignpostBizServiceImpl::SetEnable(bool enable) {
  enable_.store(enable);
}

bool SignpostBizServiceImpl::GetEnable() {
  return enable_.load();
}

void SignpostBizServiceImpl::SetBeginEvent(const std::string& category,
                                           const std::string& name,
                                           uint32_t code) {
  if (enable_.load())
    ATraceBeginSection(kTraceTag, category, name, code);
}

void SignpostBizServiceImpl::SetEndEvent(const std::string& category,
                                         const std::string& name,
                                         uint32_t code) {
  if (enable_.load())
    ATraceEndSection(kTraceTag, category, name, code);
}

// 0 until OnInit has run.
uint64_t SignpostBizServiceImpl::GetProcessCreateTime() {
  return process_create_time_.load();
}

bool SignpostBizServiceImpl::IsColdStartup() {
  return is_cold_startup_.load();
}

}  // namespace kevda

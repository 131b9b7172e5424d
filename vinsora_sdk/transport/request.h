// One analytics event on its way to the collection server, and the senders
// behind one interface: TcpUploader speaks to the server over one short TCP
// connection per attempt; HttpUploader sends nothing and always fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vinsora_sdk/transport/envelope.h"

namespace vinsora {

class VinsoraRequest;

// The transport manager as a request sees it: whether it is running (which
// picks the time-outs) and where a verdict goes.
class RequestVerdictSink {
 public:
  virtual ~RequestVerdictSink() = default;
  virtual bool IsRunning() const = 0;
  virtual void RequestSucceed(std::shared_ptr<VinsoraRequest> request) = 0;
  virtual void RequestFailed(std::shared_ptr<VinsoraRequest> request) = 0;
};

// The manager registers itself here (held weakly); without one, verdicts are
// dropped and uploads use the stopping time-outs.
void SetRequestVerdictSink(std::weak_ptr<RequestVerdictSink> sink);
std::shared_ptr<RequestVerdictSink> CurrentRequestVerdictSink();

struct UploadTimeouts {
  int connect_ms;
  int receive_ms;
};
// 3 s each while the manager runs; 0.5 s while it stops, so that the drain
// at shutdown ends quickly.
UploadTimeouts UploadTimeoutsFor(bool running);
UploadTimeouts CurrentUploadTimeouts();

// An answer is a few dozen bytes: a server that sends more than this, or
// keeps sending for longer than the attempt bound, fails the attempt.
inline constexpr size_t kMaxResponseBytes = 64 * 1024;
inline constexpr int kAttemptBoundMs = 10000;

class VinsoraUploader {
 public:
  virtual ~VinsoraUploader() = default;
  // True when the whole frame was sent and the server closed after its
  // answer (possibly empty).
  virtual bool Upload(const std::string& host,
                      int port,
                      std::string_view frame,
                      std::string* response) = 0;
};

class TcpUploader : public VinsoraUploader {
 public:
  bool Upload(const std::string& host,
              int port,
              std::string_view frame,
              std::string* response) override;
};

class HttpUploader : public VinsoraUploader {
 public:
  bool Upload(const std::string&,
              int,
              std::string_view,
              std::string*) override {
    return false;
  }
};

class VinsoraRequest : public std::enable_shared_from_this<VinsoraRequest> {
 public:
  // Copies the values, picks the uploader from `upload_channel` and builds
  // the frame (empty when that failed).
  static std::shared_ptr<VinsoraRequest> Create(const std::string& event_code,
                                                const ParamMap& params,
                                                const std::string& app_key);

  // PackRequest up to three times; false with an empty frame when all fail.
  bool Rebuild();
  // One attempt: sends the frame, judges the answer, reports the verdict to
  // the manager and answers it (true: accepted).
  bool Run();
  // The verdict on a received answer.
  bool CheckResponse(std::string_view response) const;

  ParamMap params() const { return params_; }
  void SetParam(const std::string& key, const std::string& value) {
    params_[key] = value;
  }
  const std::string& event_code() const { return event_code_; }
  const std::string& frame() const { return frame_; }
  const std::string& app_key() const { return app_key_; }
  uint32_t attempt_count() const { return attempt_count_; }
  void set_attempt_count(uint32_t count) { attempt_count_ = count; }
  int64_t row_id() const { return row_id_; }
  void set_row_id(int64_t id) { row_id_ = id; }
  int64_t event_time() const { return event_time_; }
  void set_event_time(int64_t time) { event_time_ = time; }
  int32_t priority() const { return priority_; }
  void set_priority(int32_t priority) { priority_ = priority; }

 private:
  VinsoraRequest(const std::string& event_code,
                 const ParamMap& params,
                 const std::string& app_key);

  int64_t row_id_ = 0;
  int64_t event_time_ = 0;
  uint32_t attempt_count_ = 0;
  int32_t priority_ = 0;
  std::string event_code_;
  std::string frame_;
  std::string app_key_;
  ParamMap params_;
  std::shared_ptr<VinsoraUploader> uploader_;
};

namespace utils {
// One client-log line for a step of a request.
void LogRequest(std::string_view tag,
                const VinsoraRequest& request,
                int32_t level = 1);
}  // namespace utils

}  // namespace vinsora

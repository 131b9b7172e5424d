/*
 * Plays a fixed ring of 16-bit samples in an endless loop through a PulseAudio stream. Writers
 * copy samples into the ring, and the client library's thread copies them on to the server
 * whenever it asks for more; the play position is computed from how much was asked for. Two locks
 * divide the state: the client loop's lock covers the stream and the playing flag, the ring's
 * mutex covers the samples and counters. Where both are held, the loop's lock is taken first, as
 * the write callback already runs under it. Moving the position replaces the stream, while the
 * ring's contents and the volume carry over.
 */
#include "kevda/platform/desktop/av/linux/pulse_ring_buffer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kevda::audio {

namespace {

constexpr char kClientName[] = "tavelin audio engine";
// What the server keeps queued ahead of the play position, and the step it
// asks for more in: small, so that a write lands soon after the play
// position reaches it, as on a sound card's own buffer.
constexpr pa_usec_t kTargetLatencyUs = 30000;
// For 48000 Hz stereo, at 192000 bytes a second, the 30 ms target is 5760 bytes and this 10 ms
// step is 1920.
constexpr pa_usec_t kRequestUs = 10000;
// A server that does not answer a query within this is taken as absent.
constexpr auto kQueryBound = std::chrono::seconds(2);

struct ServerFacts {
  bool answered = false;
  int32_t sinks = 0;
  std::string default_sink;
};

// One short connection on a loop of the caller's own, bounded in time: the
// decode thread asks too, and must not hang on a server that went away.
ServerFacts QueryServer() {
  ServerFacts facts;
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop)
    return facts;
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), kClientName);
  if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN,
                                     nullptr) < 0) {
    if (context)
      pa_context_unref(context);
    pa_mainloop_free(loop);
    return facts;
  }
  // Shared with the two callbacks below, which run on this thread inside the dispatch call, so it
  // needs no lock.
  struct Query {
    ServerFacts* facts;
    int pending = 0;
    bool asked = false;
  } query{&facts};
  const auto deadline = std::chrono::steady_clock::now() + kQueryBound;
  while (std::chrono::steady_clock::now() < deadline) {
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
      break;
    // The loop passes here many times; `asked` keeps the two requests from being sent again on
    // each pass once the context is ready.
    if (state == PA_CONTEXT_READY && !query.asked) {
      query.asked = true;
      // One count for the server info and one for the sink list. Each is given back by its final
      // callback, or at once if the request could not be made, since then no callback comes.
      query.pending = 2;
      pa_operation* op = pa_context_get_server_info(
          context,
          [](pa_context*, const pa_server_info* info, void* data) {
            auto* q = static_cast<Query*>(data);
            if (info && info->default_sink_name)
              q->facts->default_sink = info->default_sink_name;
            --q->pending;
          },
          &query);
      if (op)
        pa_operation_unref(op);
      else
        --query.pending;
      op = pa_context_get_sink_info_list(
          context,
          [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* q = static_cast<Query*>(data);
            // The list callback runs once for each sink and once more with `eol` nonzero, so only
            // that last call settles the request.
            if (eol) {
              --q->pending;
              return;
            }
            if (info)
              ++q->facts->sinks;
          },
          &query);
      if (op)
        pa_operation_unref(op);
      else
        --query.pending;
    }
    if (query.asked && query.pending <= 0) {
      facts.answered = true;
      break;
    }
    // Waits at most 50 ms for events, so the deadline is looked at again even when the server
    // stays silent.
    if (pa_mainloop_prepare(loop, 50000) < 0 || pa_mainloop_poll(loop) < 0 ||
        pa_mainloop_dispatch(loop) < 0) {
      break;
    }
  }
  // A query cut short may have filled in some fields; they are reset so that callers see either a
  // full answer or none.
  if (!facts.answered)
    facts = ServerFacts{};
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return facts;
}

}  // namespace

int32_t CountOutputDevices() {
  return QueryServer().sinks;
}

std::string DefaultOutputDevice() {
  // Both values come from one query, so the name and the sink count describe the same moment. A
  // default name without any sink is reported as empty.
  ServerFacts facts = QueryServer();
  return facts.sinks > 0 ? facts.default_sink : std::string();
}

std::unique_ptr<PulseSoundDevice> PulseSoundDevice::Create(std::string* error) {
  // The device object stands for the default output: without one there is
  // nothing to play on, as a sound API without a driver refuses to make it.
  const ServerFacts facts = QueryServer();
  if (!facts.answered) {
    *error = "no sound server";
    return nullptr;
  }
  if (facts.sinks == 0) {
    *error = "no output device";
    return nullptr;
  }
  std::unique_ptr<PulseSoundDevice> device(new PulseSoundDevice);
  device->loop_ = pa_threaded_mainloop_new();
  if (!device->loop_) {
    *error = "no client loop";
    return nullptr;
  }
  device->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(device->loop_), kClientName);
  if (!device->context_) {
    *error = "no client context";
    return nullptr;
  }
  // Each state change wakes the wait below. No lock is needed yet, because the loop's thread has
  // not been started.
  pa_context_set_state_callback(
      device->context_,
      [](pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop),
                                    0);
      },
      device->loop_);
  // Held from before the thread starts, so no state change can slip in between reading the state
  // and waiting; the wait gives the lock up while it sleeps.
  pa_threaded_mainloop_lock(device->loop_);
  bool ready = false;
  if (pa_context_connect(device->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) >= 0 &&
      pa_threaded_mainloop_start(device->loop_) >= 0) {
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(device->context_);
      if (state == PA_CONTEXT_READY) {
        ready = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state))
        break;
      pa_threaded_mainloop_wait(device->loop_);
    }
  }
  // Read while still locked, as the context's error belongs to the loop's thread too.
  if (!ready)
    *error = pa_strerror(pa_context_errno(device->context_));
  // Released before a failed device is destroyed, because the destructor stops the loop, which
  // must not be done with its lock held.
  pa_threaded_mainloop_unlock(device->loop_);
  if (!ready)
    return nullptr;
  return device;
}

// The order matters: stopping joins the loop's thread, so no callback can run while the context is
// taken down, and the loop is freed last because the context uses it until released. It also
// cleans up after a `Create` that failed halfway, hence the null checks.
PulseSoundDevice::~PulseSoundDevice() {
  if (loop_)
    pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_)
    pa_threaded_mainloop_free(loop_);
}

std::unique_ptr<PulseRingBuffer> PulseSoundDevice::CreateRingBuffer(
    uint32_t channels,
    uint32_t sample_rate,
    uint32_t bytes,
    std::string* error) {
  // The channel limit is tested before the multiplication and also makes the later narrowing to 8
  // bits lossless. For stereo a frame is 4 bytes, so 4410 bytes is refused (remainder 2) and 4412
  // is accepted.
  if (channels == 0 || channels > PA_CHANNELS_MAX || sample_rate == 0 ||
      sample_rate > PA_RATE_MAX || bytes == 0 || bytes % (channels * 2) != 0) {
    *error = "invalid format";
    return nullptr;
  }
  std::unique_ptr<PulseRingBuffer> ring(
      new PulseRingBuffer(this, channels, sample_rate, bytes));
  pa_threaded_mainloop_lock(loop_);
  const bool connected = ring->Connect(error);
  pa_threaded_mainloop_unlock(loop_);
  // The lock is already released here, and the ring's destructor takes it again; a failed connect
  // has left no stream for it to disconnect.
  if (!connected)
    return nullptr;
  return ring;
}

PulseRingBuffer::PulseRingBuffer(PulseSoundDevice* device,
                                 uint32_t channels,
                                 uint32_t sample_rate,
                                 uint32_t bytes)
    : device_(device),
      channels_(channels),
      sample_rate_(sample_rate),
      size_(bytes),
      ring_(bytes, 0) {}

// Needs the device's loop, which is why the device must be destroyed after its rings.
PulseRingBuffer::~PulseRingBuffer() {
  pa_threaded_mainloop_lock(device_->loop_);
  Disconnect();
  pa_threaded_mainloop_unlock(device_->loop_);
}

// Under the client library's lock.
bool PulseRingBuffer::Connect(std::string* error) {
  const pa_sample_spec sample_format{PA_SAMPLE_S16LE, sample_rate_,
                                     static_cast<uint8_t>(channels_)};
  stream_ =
      pa_stream_new(device_->context_, "read aloud", &sample_format, nullptr);
  if (!stream_) {
    *error = pa_strerror(pa_context_errno(device_->context_));
    return false;
  }
  // All three are set before connecting, so the first request for data and the state changes
  // awaited below are not missed.
  pa_stream_set_write_callback(stream_, &PulseRingBuffer::OnWrite, this);
  pa_stream_set_state_callback(stream_, &PulseRingBuffer::OnState, this);
  pa_stream_set_underflow_callback(stream_, &PulseRingBuffer::OnUnderflow,
                                   this);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength =
      static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &sample_format));
  attr.prebuf = 0;  // a looping buffer plays whatever the ring holds
  attr.minreq =
      static_cast<uint32_t>(pa_usec_to_bytes(kRequestUs, &sample_format));
  attr.fragsize = static_cast<uint32_t>(-1);
  // Starts corked so that nothing sounds before `Play`. Latency adjustment lets the server tune
  // the sink's own latency toward the target set above.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr,
                                 nullptr) < 0) {
    *error = pa_strerror(pa_context_errno(device_->context_));
    Disconnect();
    return false;
  }
  // `OnState` signals the loop on each change. A state that is no longer good ends the wait with
  // the stream released, so `stream_` is null after any failure.
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY)
      break;
    if (!PA_STREAM_IS_GOOD(state)) {
      *error = pa_strerror(pa_context_errno(device_->context_));
      Disconnect();
      return false;
    }
    pa_threaded_mainloop_wait(device_->loop_);
  }
  // The queue the server keeps ahead of what it plays, as it granted it.
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
  {
    // The position is computed from this figure, so the granted length is preferred: the server
    // may settle on another than was requested.
    std::lock_guard<std::mutex> lock(ring_mutex_);
    queued_ = granted ? granted->tlength : attr.tlength;
  }
  // The volume is kept here rather than in the stream, so a replacement stream has to be given it
  // again.
  ApplyVolume();
  return true;
}

// Under the client library's lock.
void PulseRingBuffer::Disconnect() {
  // Makes a second call harmless, such as the destructor's after a failed connect.
  if (!stream_)
    return;
  // Cleared first, since disconnecting changes the stream's state and would otherwise call back
  // into this ring.
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

// Runs on the client library's thread with its lock held. The request is served in pieces that
// stop at the ring's end: with a ring of 8000, a read offset of 6000 and 5000 bytes wanted, it
// sends 2000, wraps to 0, then sends 3000.
void PulseRingBuffer::OnWrite(pa_stream* stream, size_t bytes, void* self) {
  auto* ring = static_cast<PulseRingBuffer*>(self);
  std::lock_guard<std::mutex> lock(ring->ring_mutex_);
  while (bytes > 0) {
    const size_t chunk =
        std::min<size_t>(bytes, ring->size_ - ring->read_offset_);
    // Without a free callback the library copies the bytes, so writers may change the ring as soon
    // as the mutex is released.
    if (pa_stream_write(stream, ring->ring_.data() + ring->read_offset_, chunk,
                        nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return;
    }
    ring->read_offset_ =
        static_cast<uint32_t>((ring->read_offset_ + chunk) % ring->size_);
    // Counts on without wrapping, in 64 bits, as the play position depends on the total since the
    // stream began.
    ring->sent_ += chunk;
    bytes -= chunk;
  }
}

void PulseRingBuffer::OnUnderflow(pa_stream*, void* self) {
  static_cast<PulseRingBuffer*>(self)->server_underflows_.fetch_add(1);
}

void PulseRingBuffer::OnState(pa_stream*, void* self) {
  auto* ring = static_cast<PulseRingBuffer*>(self);
  pa_threaded_mainloop_signal(ring->device_->loop_, 0);
}

// Under the ring's lock. The server asks for bytes as it plays them, so
// what it has asked for beyond the queue it keeps is what it has played: a
// clock that stands still whenever the server does, and never runs ahead of
// it.
uint32_t PulseRingBuffer::PlayedOffset() const {
  const uint64_t played = sent_ > queued_ ? sent_ - queued_ : 0;
  return static_cast<uint32_t>((origin_ + played) % size_);
}

namespace {
bool Ready(pa_stream* stream) {
  return stream && pa_stream_get_state(stream) == PA_STREAM_READY;
}
void Drop(pa_operation* op) {
  if (op)
    pa_operation_unref(op);
}
}  // namespace

// Corked, the server asks for nothing, so the play position stands still;
// what it had queued plays first once uncorked.
bool PulseRingBuffer::Cork(bool cork) {
  pa_threaded_mainloop_lock(device_->loop_);
  bool ok = Ready(stream_);
  if (ok && playing_ == cork) {
    pa_operation* op = pa_stream_cork(stream_, cork ? 1 : 0, nullptr, nullptr);
    ok = op != nullptr;
    Drop(op);
    if (ok)
      playing_ = !cork;
  }
  pa_threaded_mainloop_unlock(device_->loop_);
  return ok;
}

bool PulseRingBuffer::Play() {
  return Cork(false);
}

bool PulseRingBuffer::Stop() {
  return Cork(true);
}

bool PulseRingBuffer::GetStatus(bool* playing) {
  pa_threaded_mainloop_lock(device_->loop_);
  const bool ok = Ready(stream_);
  *playing = ok && playing_;
  pa_threaded_mainloop_unlock(device_->loop_);
  return ok;
}

// The two locks are taken one after the other, not nested. `play` is left untouched when the
// stream is not ready.
bool PulseRingBuffer::GetCurrentPosition(uint32_t* play) {
  pa_threaded_mainloop_lock(device_->loop_);
  const bool ok = Ready(stream_);
  pa_threaded_mainloop_unlock(device_->loop_);
  if (ok) {
    std::lock_guard<std::mutex> lock(ring_mutex_);
    *play = PlayedOffset();
  }
  return ok;
}

bool PulseRingBuffer::SetCurrentPosition(uint32_t position) {
  pa_threaded_mainloop_lock(device_->loop_);
  // A new stream, made without naming an output, goes to the server's
  // default output of now; it starts at the new position, stopped.
  Disconnect();
  playing_ = false;
  {
    std::lock_guard<std::mutex> lock(ring_mutex_);
    // An offset past the end wraps: 8000 in a ring of 8000 becomes 0.
    origin_ = position % size_;
    read_offset_ = origin_;
    sent_ = 0;
  }
  std::string error;
  // Has to follow the reset, because the new stream's first request is filled from `read_offset_`.
  // The mutex is released by then, as `Connect` takes it itself. On failure no stream is left, and
  // the calls that need one return false until a later move succeeds.
  const bool ok = Connect(&error);
  pa_threaded_mainloop_unlock(device_->loop_);
  return ok;
}

// Touches only the ring, so it works with the stream stopped or failed. Bytes already sent to the
// server are not changed by it.
bool PulseRingBuffer::Write(uint32_t offset, const void* data, uint32_t bytes) {
  if (bytes > size_ || offset >= size_)
    return false;
  std::lock_guard<std::mutex> lock(ring_mutex_);
  // The part that fits before the end; the check above keeps the subtraction from going below
  // zero. In a ring of 8000, writing 3000 at 7000 puts 1000 there and 2000 at the start; without a
  // wrap the second copy has length 0.
  const uint32_t first = std::min(bytes, size_ - offset);
  std::memcpy(ring_.data() + offset, data, first);
  std::memcpy(ring_.data(), static_cast<const uint8_t*>(data) + first,
              bytes - first);
  return true;
}

bool PulseRingBuffer::Zero(uint32_t offset, uint32_t bytes) {
  if (bytes > size_ || offset >= size_)
    return false;
  std::lock_guard<std::mutex> lock(ring_mutex_);
  // Split at the ring's end in the same way as in `Write`.
  const uint32_t first = std::min(bytes, size_ - offset);
  std::memset(ring_.data() + offset, 0, first);
  std::memset(ring_.data(), 0, bytes - first);
  return true;
}

bool PulseRingBuffer::SetVolume(int32_t hundredths_db) {
  pa_threaded_mainloop_lock(device_->loop_);
  // Stored even when no stream is ready, so a false result still leaves the value for the next
  // `Connect` to apply.
  volume_ = std::clamp(hundredths_db, -10000, 0);
  const bool ok = ApplyVolume();
  pa_threaded_mainloop_unlock(device_->loop_);
  return ok;
}

// Gives the clamped value last set; the field is atomic, so no lock is taken.
int32_t PulseRingBuffer::GetVolume() const {
  return volume_;
}

// Under the client library's lock.
bool PulseRingBuffer::ApplyVolume() {
  if (!Ready(stream_))
    return false;
  pa_cvolume volume;
  // The bottom of the scale is silence, not merely -100 dB.
  const pa_volume_t level = volume_ <= -10000
                                ? PA_VOLUME_MUTED
                                : pa_sw_volume_from_dB(volume_ / 100.0);
  pa_cvolume_set(&volume, channels_, level);
  // Set on this stream's entry at the server, so other streams keep their own volume; every
  // channel gets the same level.
  pa_operation* op = pa_context_set_sink_input_volume(
      device_->context_, pa_stream_get_index(stream_), &volume, nullptr,
      nullptr);
  Drop(op);
  // Only compares the pointer, which `Drop` may already have released.
  return op != nullptr;
}

// Changes after `SetCurrentPosition`, since that makes a new stream; a caller should not keep it
// across a move.
uint32_t PulseRingBuffer::StreamIndex() {
  pa_threaded_mainloop_lock(device_->loop_);
  const uint32_t index =
      stream_ ? pa_stream_get_index(stream_) : PA_INVALID_INDEX;
  pa_threaded_mainloop_unlock(device_->loop_);
  return index;
}

}  // namespace kevda::audio

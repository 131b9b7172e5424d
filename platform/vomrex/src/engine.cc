// The engine, channel, filter and Opus calls. They are part of the interface
// already, so that callers link against it, but this build has no engine
// behind them: each refuses with VOMREX_ERR_UNSUPPORTED (the encoder opens
// as null) rather than pretending to work.
#include "vomrex/vomrex.h"

extern "C" {

int32_t vomrex_initialize(void) {
  return VOMREX_OK;
}

int32_t vomrex_set_fire_event_handler(vomrex_fire_event_handler_t handler) {
  return handler == nullptr ? VOMREX_ERR_INVALID_ARGUMENT
                            : VOMREX_ERR_UNSUPPORTED;
}

int32_t vomrex_startup(const vomrex_variant_t* settings) {
  (void)settings;
  return VOMREX_ERR_UNSUPPORTED;
}

int32_t vomrex_handle_event(const char* path,
                            vomrex_event_callback_t callback,
                            void* user_data) {
  (void)user_data;
  return path == nullptr || callback == nullptr ? VOMREX_ERR_INVALID_ARGUMENT
                                                : VOMREX_ERR_UNSUPPORTED;
}

int32_t vomrex_join_channel(const char* channel,
                            const vomrex_variant_t* parameters) {
  (void)parameters;
  return channel == nullptr ? VOMREX_ERR_INVALID_ARGUMENT
                            : VOMREX_ERR_UNSUPPORTED;
}

int32_t vomrex_leave_channel(const char* channel) {
  return channel == nullptr ? VOMREX_ERR_INVALID_ARGUMENT
                            : VOMREX_ERR_UNSUPPORTED;
}

int32_t vomrex_add_custom_filter(const char* path,
                                 const char* name,
                                 vomrex_filter_callback_t callback,
                                 void* user_data,
                                 const vomrex_variant_t* settings) {
  (void)user_data;
  (void)settings;
  return path == nullptr || name == nullptr || callback == nullptr
             ? VOMREX_ERR_INVALID_ARGUMENT
             : VOMREX_ERR_UNSUPPORTED;
}

int32_t vomrex_remove_filter(const char* path, const char* name) {
  return path == nullptr || name == nullptr ? VOMREX_ERR_INVALID_ARGUMENT
                                            : VOMREX_ERR_UNSUPPORTED;
}

vomrex_opus_encoder_t* vomrex_opus_encoder_open(int32_t sample_rate,
                                                int32_t channels,
                                                uint32_t bitrate,
                                                int32_t reserved) {
  (void)sample_rate;
  (void)channels;
  (void)bitrate;
  (void)reserved;
  return nullptr;
}

int32_t vomrex_opus_encode(vomrex_opus_encoder_t* encoder,
                           const void* pcm,
                           uint32_t pcm_size,
                           void* out,
                           uint32_t out_capacity,
                           uint32_t* out_size) {
  (void)pcm;
  (void)pcm_size;
  (void)out;
  (void)out_capacity;
  if (out_size != nullptr) {
    *out_size = 0;
  }
  return encoder == nullptr ? VOMREX_ERR_INVALID_ARGUMENT
                            : VOMREX_ERR_UNSUPPORTED;
}

void vomrex_opus_encoder_close(vomrex_opus_encoder_t* encoder) {
  (void)encoder;
}

}  // extern "C"

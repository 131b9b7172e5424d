// Media frames. A data frame carries one buffer variant; its memory maps as
// one plane whose stride is the buffer's size.
#include <utility>

#include "variant.h"

extern "C" {

vomrex_media_frame_t* vomrex_data_frame_attach(vomrex_variant_t* buffer) {
  if (buffer == nullptr || buffer->type != VOMREX_TYPE_BUFFER) {
    return nullptr;
  }
  auto* frame = new vomrex_media_frame;
  frame->buffer = vomrex_variant_ref(buffer);
  return frame;
}

vomrex_variant_t* vomrex_data_frame_get_variant(vomrex_media_frame_t* frame) {
  return frame == nullptr ? nullptr : frame->buffer;
}

vomrex_media_frame_t* vomrex_media_frame_ref(vomrex_media_frame_t* frame) {
  if (frame != nullptr) {
    frame->refs.fetch_add(1, std::memory_order_relaxed);
  }
  return frame;
}

void vomrex_media_frame_unref(vomrex_media_frame_t* frame) {
  if (frame == nullptr ||
      frame->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  delete frame->mapping;
  vomrex_variant_unref(frame->buffer);
  delete frame;
}

vomrex_media_frame_mem_t* vomrex_media_frame_mem_alloc(void) {
  return new vomrex_media_frame_mem;
}

int32_t vomrex_media_frame_map(vomrex_media_frame_t* frame,
                               vomrex_media_frame_mem_t* mem,
                               int32_t flags) {
  if (frame == nullptr || mem == nullptr || flags == 0 ||
      frame->mapping != nullptr) {
    delete mem;
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  // The bytes are the buffer's own; a write through a read mapping is the
  // caller's fault, as with any mapping.
  mem->data = frame->buffer->bytes.data();
  mem->stride = static_cast<int32_t>(frame->buffer->bytes.size());
  frame->mapping = mem;
  return VOMREX_OK;
}

void* vomrex_media_frame_mem_get_data(vomrex_media_frame_mem_t* mem,
                                      int32_t plane) {
  return mem == nullptr || plane != 0 ? nullptr : mem->data;
}

int32_t vomrex_media_frame_mem_get_stride(vomrex_media_frame_mem_t* mem,
                                          int32_t plane) {
  return mem == nullptr || plane != 0 ? 0 : mem->stride;
}

int32_t vomrex_media_frame_unmap(vomrex_media_frame_t* frame, int32_t flags) {
  (void)flags;
  if (frame == nullptr || frame->mapping == nullptr) {
    return VOMREX_ERR_INVALID_ARGUMENT;
  }
  delete std::exchange(frame->mapping, nullptr);
  return VOMREX_OK;
}

}  // extern "C"

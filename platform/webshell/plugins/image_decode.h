// Encoded images and toolkit pixbufs to RGBA Images, with one bound on what
// a page or the clipboard can make the process hold. Internal to
// webshell/plugins; main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "webshell/plugins/image.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace webshell::plugins {

// 16 Mi pixels: 64 MiB of RGBA.
inline constexpr uint64_t kMaxImagePixels = 16ull << 20;

// Encoded bytes (PNG, JPEG, ... as the toolkit reads them) to RGBA. An image
// larger than kMaxImagePixels is refused from its header, before its pixels
// are allocated. Null with `error` set: "image too large", "unsupported
// image format" or "cannot read image: <reason>".
std::shared_ptr<Image> DecodeImage(const uint8_t* data,
                                   size_t size,
                                   std::string* error);

// The pixels of `pixbuf` (8-bit RGB, with or without alpha; opaque when
// without). Null with `error` set as DecodeImage does.
std::shared_ptr<Image> ImageFromPixbuf(GdkPixbuf* pixbuf, std::string* error);

}  // namespace webshell::plugins

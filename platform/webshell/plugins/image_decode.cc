#include "webshell/plugins/image_decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace webshell::plugins {
namespace {

bool TooLarge(int width, int height) {
  return width <= 0 || height <= 0 ||
         static_cast<uint64_t>(width) * static_cast<uint64_t>(height) >
             kMaxImagePixels;
}

}  // namespace

std::shared_ptr<Image> ImageFromPixbuf(GdkPixbuf* pixbuf, std::string* error) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  if (TooLarge(width, height)) {
    *error = "image too large";
    return nullptr;
  }
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    *error = "unsupported image format";
    return nullptr;
  }
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  auto image = std::make_shared<Image>();
  image->width = width;
  image->height = height;
  image->rgba.resize(static_cast<size_t>(width) * height * 4);
  uint8_t* out = image->rgba.data();
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guint8* p = row + static_cast<size_t>(x) * channels;
      *out++ = p[0];
      *out++ = p[1];
      *out++ = p[2];
      *out++ = alpha ? p[3] : 0xff;
    }
  }
  return image;
}

std::shared_ptr<Image> DecodeImage(const uint8_t* data,
                                   size_t size,
                                   std::string* error) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool too_large = false;
  // Refused before the pixels are allocated: a size of zero tells the
  // image module to stop.
  g_signal_connect(
      loader, "size-prepared",
      G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer flag) {
        if (TooLarge(w, h)) {
          *static_cast<bool*>(flag) = true;
          gdk_pixbuf_loader_set_size(l, 0, 0);
        }
      }),
      &too_large);
  GError* gerror = nullptr;
  // The loader refuses a write without data.
  bool ok = size > 0 && gdk_pixbuf_loader_write(loader, data, size, &gerror);
  // The loader is closed in every case before it is released.
  if (ok)
    ok = gdk_pixbuf_loader_close(loader, &gerror);
  else
    gdk_pixbuf_loader_close(loader, nullptr);
  std::shared_ptr<Image> image;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (too_large) {
    *error = "image too large";
  } else if (pixbuf) {
    image = ImageFromPixbuf(pixbuf, error);
  } else {
    *error = std::string("cannot read image: ") +
             (gerror ? gerror->message : "no image in the data");
  }
  if (gerror)
    g_error_free(gerror);
  g_object_unref(loader);
  return image;
}

}  // namespace webshell::plugins

// core:image — "plugin:image|<command>" — and core:resources.
//   new {rgba: [bytes], width, height} -> rid
//   from_bytes {bytes: [bytes]} -> rid (PNG, JPEG, ... as the toolkit reads)
//   from_path {path} -> rid (an absolute path)
//   rgba {rid} -> [bytes], size {rid} -> {width, height}
//   plugin:resources|close {rid}
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "webshell/plugins/image.h"
#include "webshell/plugins/image_decode.h"
#include "webshell/plugins/plugin_util.h"
#include "webshell/plugins/resource_table.h"

namespace webshell::plugins {
namespace {

using base::json::JsonValue;

constexpr std::string_view kPlugin = "plugin:image|";

// Bounds what a page can make the process hold or hand the decoder at once.
constexpr uint64_t kMaxImageBytes = kMaxImagePixels * 4;
constexpr size_t kMaxEncodedBytes = 32u << 20;

bool ToBytes(const std::vector<uint32_t>& values,
             std::vector<uint8_t>* out,
             const char* name,
             std::string* error) {
  out->reserve(values.size());
  for (uint32_t v : values) {
    if (v > 0xff) {
      *error = std::string("invalid argument `") + name +
               "`: expected byte values 0-255";
      return false;
    }
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

void RegisterImagePlugin(App& app, std::shared_ptr<ResourceTable> table) {
  CommandRegistry& r = app.commands();
  auto add = [&](const char* name, CommandHandler h) {
    Add(r, kPlugin, name, std::move(h));
  };
  auto keep = [table](const Invocation& inv, std::shared_ptr<Image> image) {
    return InvokeResult::Ok(JsonValue(table->Add(
        inv.webview_label, ResourceTable::Kind::kImage, std::move(image))));
  };

  add("new", SyncCommand<std::vector<uint32_t>, uint32_t, uint32_t>(
                 {"rgba", "width", "height"},
                 [keep](const Invocation& inv, std::vector<uint32_t> rgba,
                        uint32_t width, uint32_t height) {
                   uint64_t want = uint64_t{width} * height * 4;
                   if (want > kMaxImageBytes)
                     return InvokeResult::Error("image too large");
                   if (rgba.size() != want)
                     return InvokeResult::Error(
                         "rgba holds " + std::to_string(rgba.size()) +
                         " bytes, width * height * 4 is " +
                         std::to_string(want));
                   auto image = std::make_shared<Image>();
                   std::string error;
                   if (!ToBytes(rgba, &image->rgba, "rgba", &error))
                     return InvokeResult::Error(error);
                   image->width = static_cast<int>(width);
                   image->height = static_cast<int>(height);
                   return keep(inv, std::move(image));
                 }));
  add("from_bytes",
      SyncCommand<std::vector<uint32_t>>(
          {"bytes"},
          [keep](const Invocation& inv, std::vector<uint32_t> values) {
            if (values.size() > kMaxEncodedBytes)
              return InvokeResult::Error("image too large");
            std::vector<uint8_t> bytes;
            std::string error;
            if (!ToBytes(values, &bytes, "bytes", &error))
              return InvokeResult::Error(error);
            auto image = DecodeImage(bytes.data(), bytes.size(), &error);
            if (!image)
              return InvokeResult::Error(error);
            return keep(inv, std::move(image));
          }));
  add("from_path",
      SyncCommand<std::string>(
          {"path"}, [keep](const Invocation& inv, std::string path) {
            if (path.empty() || path[0] != '/' ||
                path.find('\0') != std::string::npos)
              return InvokeResult::Error("expected an absolute path");
            GError* gerror = nullptr;
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &gerror);
            if (!pixbuf) {
              std::string message = std::string("cannot read image: ") +
                                    (gerror ? gerror->message : path);
              if (gerror)
                g_error_free(gerror);
              return InvokeResult::Error(message);
            }
            std::string error;
            auto image = ImageFromPixbuf(pixbuf, &error);
            g_object_unref(pixbuf);
            if (!image)
              return InvokeResult::Error(error);
            return keep(inv, std::move(image));
          }));
  add("rgba", SyncCommand<uint32_t>({"rid"}, [table](const Invocation& inv,
                                                     uint32_t rid) {
        auto image = table->Find<Image>(inv.webview_label, rid,
                                        ResourceTable::Kind::kImage);
        if (!image)
          return InvokeResult::Error("image not found: " + std::to_string(rid));
        JsonValue out(base::json::kJsonArray);
        for (uint8_t b : image->rgba)
          out.AddaJsonObject(JsonValue(static_cast<int>(b)));
        return InvokeResult::Ok(std::move(out));
      }));
  add("size", SyncCommand<uint32_t>({"rid"}, [table](const Invocation& inv,
                                                     uint32_t rid) {
        auto image = table->Find<Image>(inv.webview_label, rid,
                                        ResourceTable::Kind::kImage);
        if (!image)
          return InvokeResult::Error("image not found: " + std::to_string(rid));
        return InvokeResult::Ok(SizeJson({image->width, image->height}));
      }));

  Add(r, "plugin:resources|", "close",
      SyncCommand<uint32_t>(
          {"rid"}, [table](const Invocation& inv, uint32_t rid) {
            if (!table->Close(inv.webview_label, rid))
              return InvokeResult::Error("resource not found: " +
                                         std::to_string(rid));
            return InvokeResult::Ok();
          }));
}

}  // namespace webshell::plugins

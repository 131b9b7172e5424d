#include "webshell/plugins/clipboard_manager_plugin.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/json_value.h"
#include "webshell/app.h"
#include "webshell/plugins/clipboard_access.h"
#include "webshell/plugins/image.h"
#include "webshell/plugins/plugin_util.h"
#include "webshell/plugins/resource_table.h"

namespace webshell {
namespace {

using base::json::JsonValue;
using plugins::Image;
using plugins::ResourceTable;
namespace clip = plugins::clipboard;

}  // namespace

namespace clipboard_manager_plugin_internal {
namespace {

constexpr std::string_view kPlugin = "plugin:clipboard-manager|";
constexpr char kNotTaken[] = "the clipboard could not be taken";
constexpr size_t kMaxEncodedBytes = 32u << 20;

InvokeResult Written(bool ok) {
  return ok ? InvokeResult::Ok() : InvokeResult::Error(kNotTaken);
}

// The `image` argument: an image id of the page, or encoded bytes.
std::shared_ptr<const Image> ImageArgument(const Invocation& inv,
                                           const JsonValue& arg,
                                           ResourceTable* resources,
                                           std::string* error) {
  if (arg.IsInteger()) {
    uint32_t rid = 0;
    if (!internal::DecodeInteger(arg, &rid) || !resources ||
        !(resources->Find<Image>(inv.webview_label, rid,
                                 ResourceTable::Kind::kImage))) {
      *error = "image not found: " + arg.ToCompactString();
      return nullptr;
    }
    return resources->Find<Image>(inv.webview_label, rid,
                                  ResourceTable::Kind::kImage);
  }
  if (arg.IsArray()) {
    if (arg.Size() > kMaxEncodedBytes) {
      *error = "image too large";
      return nullptr;
    }
    std::string bytes;
    bytes.reserve(arg.Size());
    for (size_t i = 0; i < arg.Size(); ++i) {
      uint32_t b = 0;
      if (!internal::DecodeInteger(arg[i], &b) || b > 0xff) {
        *error = "invalid argument `image`: expected byte values 0-255";
        return nullptr;
      }
      bytes.push_back(static_cast<char>(b));
    }
    return clip::DecodeImage(bytes, error);
  }
  if (arg.IsString()) {
    *error =
        "invalid argument `image`: file paths are not accepted; pass an "
        "image or its bytes";
    return nullptr;
  }
  *error = "invalid argument `image`: expected an image id or bytes";
  return nullptr;
}

}  // namespace
}  // namespace clipboard_manager_plugin_internal

void RegisterClipboardManagerPlugin(
    App& app,
    std::shared_ptr<plugins::ResourceTable> resources) {
  CommandRegistry& r = app.commands();
  plugins::Add(r, clipboard_manager_plugin_internal::kPlugin, "write_text",
               SyncCommand<std::string, std::optional<std::string>>(
                   {"text", "label"}, [](const Invocation&, std::string text,
                                         std::optional<std::string>) {
                     clip::Offer offer;
                     offer.text = std::move(text);
                     return clipboard_manager_plugin_internal::Written(
                         clip::Write(std::move(offer)));
                   }));
  plugins::Add(
      r, clipboard_manager_plugin_internal::kPlugin, "read_text",
      AsyncCommand<>({}, [](const Invocation&, CommandResponder done) {
        clip::ReadText([done = std::make_shared<CommandResponder>(
                            std::move(done))](std::optional<std::string> text) {
          if (text)
            done->Resolve(JsonValue(std::move(*text)));
          else
            done->Reject("the clipboard holds no text");
        });
      }));
  plugins::Add(
      r, clipboard_manager_plugin_internal::kPlugin, "write_html",
      SyncCommand<std::string, std::optional<std::string>>(
          {"html", "altText"}, [](const Invocation&, std::string html,
                                  std::optional<std::string> alt_text) {
            clip::Offer offer;
            offer.raw.emplace_back("text/html", std::move(html));
            offer.text = std::move(alt_text);
            return clipboard_manager_plugin_internal::Written(
                clip::Write(std::move(offer)));
          }));
  plugins::Add(
      r, clipboard_manager_plugin_internal::kPlugin, "clear",
      SyncCommand<>({}, [](const Invocation&) {
        return clipboard_manager_plugin_internal::Written(clip::Clear());
      }));
  plugins::Add(
      r, clipboard_manager_plugin_internal::kPlugin, "read_image",
      AsyncCommand<>({}, [resources](const Invocation& inv,
                                     CommandResponder done) {
        if (!resources) {
          done.Reject("images are not available");
          return;
        }
        clip::ReadImage([resources, owner = inv.webview_label,
                         done = std::make_shared<CommandResponder>(
                             std::move(done))](std::shared_ptr<Image> image) {
          if (!image) {
            done->Reject("the clipboard holds no image");
            return;
          }
          uint32_t rid = resources->Add(owner, ResourceTable::Kind::kImage,
                                        std::move(image));
          if (!rid) {
            done->Reject("too many open resources");
            return;
          }
          done->Resolve(JsonValue(rid));
        });
      }));
  plugins::Add(
      r, clipboard_manager_plugin_internal::kPlugin, "write_image",
      SyncCommand<JsonValue>(
          {"image"}, [resources](const Invocation& inv, JsonValue arg) {
            std::string error;
            auto image = clipboard_manager_plugin_internal::ImageArgument(
                inv, arg, resources.get(), &error);
            if (!image)
              return InvokeResult::Error(error);
            clip::Offer offer;
            offer.image = std::move(image);
            return clipboard_manager_plugin_internal::Written(
                clip::Write(std::move(offer)));
          }));
}

}  // namespace webshell

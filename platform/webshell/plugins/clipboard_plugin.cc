/*
 * Registers the "plugin:clipboard|" commands, which turn a page's invokes into calls on the
 * clipboard access functions. Reads are asynchronous: the responder is moved behind a shared
 * pointer into a callback, which resolves or rejects once the contents arrive. Writes are
 * synchronous: arguments are checked first, then an Offer is filled and handed over whole, so a
 * refused argument never reaches the clipboard. The monitor commands share one Monitor, which
 * keeps the labels of the listening web views and a single watch for them together.
 */
#include "webshell/plugins/clipboard_plugin.h"

#include <glib.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "util/crypto/crypto.h"
#include "webshell/app.h"
#include "webshell/plugins/clipboard_access.h"
#include "webshell/plugins/plugin_util.h"

namespace webshell {
namespace {

using base::json::JsonValue;
using plugins::Image;
namespace clip = plugins::clipboard;

}  // namespace

namespace clipboard_plugin_internal {
namespace {

constexpr std::string_view kPlugin = "plugin:clipboard|";
constexpr char kNotTaken[] = "the clipboard could not be taken";
// 32 * 1048576 = 33554432 bytes of encoded image; exactly that many still pass.
constexpr size_t kMaxEncodedBytes = 32u << 20;

InvokeResult Written(bool ok) {
  return ok ? InvokeResult::Ok() : InvokeResult::Error(kNotTaken);
}

using Responder = std::shared_ptr<CommandResponder>;
// The callback of a read can run after the handler has returned, so it has to own the responder.
// Behind a shared pointer, copies of the callback still answer through one and the same responder.
Responder Share(CommandResponder r) {
  return std::make_shared<CommandResponder>(std::move(r));
}

// Judges by the type names on offer and reads no contents. Two names count as rich text, either
// being enough, and an empty list makes the five members false.
JsonValue Types(const std::vector<std::string>& targets) {
  JsonValue types(base::json::kJsonObject);
  types.SetJsonObject("text", JsonValue(clip::HasText(targets)));
  types.SetJsonObject("html", JsonValue(clip::HasAny(targets, {"text/html"})));
  types.SetJsonObject(
      "rtf", JsonValue(clip::HasAny(targets, {"text/rtf", "application/rtf"})));
  types.SetJsonObject("image", JsonValue(clip::HasImage(targets)));
  types.SetJsonObject("files",
                      JsonValue(clip::HasAny(targets, {"text/uri-list"})));
  return types;
}

// A has_<kind> command: one member of Types.
CommandHandler HasKind(const char* kind) {
  // `kind` is kept as a bare pointer for as long as the handler is registered, so callers must
  // pass a string literal. It must also be spelled exactly like a member that Types sets.
  return AsyncCommand<>({}, [kind](const Invocation&, CommandResponder r) {
    clip::ReadTargets(
        [kind, done = Share(std::move(r))](std::vector<std::string> targets) {
          done->Resolve(Types(targets)[kind]);
        });
  });
}

// A read of text contents under `mimes`.
CommandHandler ReadRawText(std::vector<std::string> mimes, const char* kind) {
  // The list of types is copied into the handler, which is called long after this function's
  // parameters are gone; `kind` again has to be a literal and here only words the rejection.
  return AsyncCommand<>(
      {}, [mimes, kind](const Invocation&, CommandResponder r) {
        clip::ReadRaw(mimes, [kind, done = Share(std::move(r))](
                                 std::optional<std::string> bytes) {
          // What counts is whether the type was there, not how long its contents are: an empty
          // string that was found still resolves.
          if (bytes)
            done->Resolve(JsonValue(std::move(*bytes)));
          else
            done->Reject(std::string("the clipboard holds no ") + kind);
        });
      });
}

// The PNG of the clipboard's image, handed to `answer`.
CommandHandler ReadImageAs(JsonValue (*answer)(const std::string& png)) {
  // `answer` is a plain function pointer, so the lambdas passed for it cannot capture anything.
  return AsyncCommand<>({}, [answer](const Invocation&, CommandResponder r) {
    clip::ReadImage(
        [answer, done = Share(std::move(r))](std::shared_ptr<Image> image) {
          // A missing image and an encoding that yields no bytes both end as an empty string, and
          // so as the same rejection.
          std::string png = image ? clip::EncodePng(*image) : std::string();
          if (png.empty())
            done->Reject("the clipboard holds no image");
          else
            done->Resolve(answer(png));
        });
  });
}

CommandHandler ReadUris(bool as_paths) {
  return AsyncCommand<>({}, [as_paths](const Invocation&, CommandResponder r) {
    clip::ReadRaw({"text/uri-list"}, [as_paths, done = Share(std::move(r))](
                                         std::optional<std::string> list) {
      // No list at all rejects, while a list without a usable entry resolves with an empty array.
      if (!list) {
        done->Reject("the clipboard holds no files");
        return;
      }
      JsonValue out(base::json::kJsonArray);
      for (const std::string& uri : clip::ParseUriList(*list)) {
        if (!as_paths) {
          out.AddaJsonObject(JsonValue(uri));
          continue;
        }
        gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        if (path) {
          out.AddaJsonObject(JsonValue(std::string(path)));
          g_free(path);
        }
      }
      done->Resolve(std::move(out));
    });
  });
}

// The common end of both image writes. Size and decoding are checked before the clipboard is
// touched, so a failure here leaves the earlier contents in place.
InvokeResult WriteImageBytes(const std::string& bytes) {
  if (bytes.size() > kMaxEncodedBytes)
    return InvokeResult::Error("image too large");
  std::string error;
  std::shared_ptr<Image> image = clip::DecodeImage(bytes, &error);
  if (!image)
    return InvokeResult::Error(error);
  clip::Offer offer;
  offer.image = std::move(image);
  return Written(clip::Write(std::move(offer)));
}

// Which web views watch the clipboard; the watch exists while any does.
struct Monitor {
  App* app = nullptr;
  // A set, so a web view that starts twice is listed once and a single stop removes it.
  std::set<std::string> labels;
  // Between commands this is set exactly while `labels` has an entry.
  std::unique_ptr<clip::ChangeWatch> watch;

  void Changed() {
    for (const std::string& label : labels)
      app->EmitTo(label, kClipboardChangeEvent, JsonValue());
  }
};

}  // namespace
}  // namespace clipboard_plugin_internal

void RegisterClipboardPlugin(App& app) {
  CommandRegistry& r = app.commands();
  // The captures are references to locals, good only while this function registers. In the
  // handlers below, a parameter also named `r` is the responder and hides the registry.
  auto add = [&](const char* name, CommandHandler h) {
    plugins::Add(r, clipboard_plugin_internal::kPlugin, name, std::move(h));
  };

  add("has_text", clipboard_plugin_internal::HasKind("text"));
  add("has_html", clipboard_plugin_internal::HasKind("html"));
  add("has_rtf", clipboard_plugin_internal::HasKind("rtf"));
  add("has_image", clipboard_plugin_internal::HasKind("image"));
  add("has_files", clipboard_plugin_internal::HasKind("files"));
  add("available_types",
      AsyncCommand<>({}, [](const Invocation&, CommandResponder r) {
        clip::ReadTargets([done = clipboard_plugin_internal::Share(std::move(
                               r))](std::vector<std::string> targets) {
          done->Resolve(clipboard_plugin_internal::Types(targets));
        });
      }));

  add("read_text",
      AsyncCommand<>({}, [](const Invocation&, CommandResponder r) {
        clip::ReadText([done = clipboard_plugin_internal::Share(std::move(r))](
                           std::optional<std::string> text) {
          if (text)
            done->Resolve(JsonValue(std::move(*text)));
          else
            done->Reject("the clipboard holds no text");
        });
      }));
  add("read_html",
      clipboard_plugin_internal::ReadRawText({"text/html"}, "HTML"));
  add("read_rtf",
      clipboard_plugin_internal::ReadRawText(clip::RtfTypes(), "rich text"));
  add("read_image_base64",
      clipboard_plugin_internal::ReadImageAs([](const std::string& png) {
        return JsonValue(util::crypto::Encode64(png));
      }));
  add("read_image_binary",
      clipboard_plugin_internal::ReadImageAs([](const std::string& png) {
        JsonValue bytes(base::json::kJsonArray);
        // Without the unsigned type a byte such as 0x89 could come out as -119 instead of 137.
        for (unsigned char c : png)
          bytes.AddaJsonObject(JsonValue(static_cast<int>(c)));
        return bytes;
      }));
  add("read_files", clipboard_plugin_internal::ReadUris(true));
  add("read_files_uris", clipboard_plugin_internal::ReadUris(false));

  add("write_text", SyncCommand<std::string>(
                        {"text"}, [](const Invocation&, std::string text) {
                          clip::Offer offer;
                          offer.text = std::move(text);
                          return clipboard_plugin_internal::Written(
                              clip::Write(std::move(offer)));
                        }));
  add("write_html", SyncCommand<std::string>(
                        {"html"}, [](const Invocation&, std::string html) {
                          clip::Offer offer;
                          // Nothing is offered as plain text here, so a read_text afterwards
                          // rejects; write_html_and_text offers both forms in one write.
                          offer.raw.emplace_back("text/html", std::move(html));
                          return clipboard_plugin_internal::Written(
                              clip::Write(std::move(offer)));
                        }));
  add("write_html_and_text",
      SyncCommand<std::string, std::string>(
          {"html", "text"},
          [](const Invocation&, std::string html, std::string text) {
            clip::Offer offer;
            offer.raw.emplace_back("text/html", std::move(html));
            offer.text = std::move(text);
            return clipboard_plugin_internal::Written(
                clip::Write(std::move(offer)));
          }));
  add("write_rtf",
      SyncCommand<std::string>({"rtf"}, [](const Invocation&, std::string rtf) {
        clip::Offer offer;
        // The same contents go out under each of the RTF type names, the list that read_rtf asks
        // for, so a reader that knows just one of them finds the text.
        for (const std::string& mime : clip::RtfTypes())
          offer.raw.emplace_back(mime, rtf);
        return clipboard_plugin_internal::Written(
            clip::Write(std::move(offer)));
      }));
  add("write_image_base64",
      SyncCommand<std::string>(
          {"base64Image"}, [](const Invocation&, std::string text) {
            std::string bytes = util::crypto::Decode64(text);
            // An empty result stands for a failed decoding, so an empty argument is refused with
            // the same message.
            if (bytes.empty())
              return InvokeResult::Error(
                  "invalid argument `base64Image`: expected Base64 text");
            return clipboard_plugin_internal::WriteImageBytes(bytes);
          }));
  add("write_image_binary",
      SyncCommand<std::vector<uint32_t>>(
          {"bytes"}, [](const Invocation&, std::vector<uint32_t> values) {
            std::string bytes;
            bytes.reserve(values.size());
            for (uint32_t v : values) {
              // Refused rather than cut down to a byte, which would silently turn 300 into 44 and
              // corrupt the image.
              if (v > 0xff)
                return InvokeResult::Error(
                    "invalid argument `bytes`: expected byte values 0-255");
              bytes.push_back(static_cast<char>(v));
            }
            return clipboard_plugin_internal::WriteImageBytes(bytes);
          }));
  add("write_files_uris",
      SyncCommand<std::vector<std::string>>(
          {"filesUris"}, [](const Invocation&, std::vector<std::string> uris) {
            for (const std::string& uri : uris) {
              // The scheme itself does not matter, only that GLib finds one; it answers null for
              // text such as "no uri".
              gchar* scheme = g_uri_parse_scheme(uri.c_str());
              // The list holds one URI per line, so an entry with a line break inside would reach
              // readers as two entries.
              bool ok = scheme != nullptr &&
                        uri.find_first_of("\r\n") == std::string::npos;
              // Freed before the early return; g_free accepts null.
              g_free(scheme);
              if (!ok)
                return InvokeResult::Error(
                    "invalid argument `filesUris`: not a URI: " + uri);
            }
            clip::Offer offer;
            offer.raw.emplace_back("text/uri-list", clip::MakeUriList(uris));
            return clipboard_plugin_internal::Written(
                clip::Write(std::move(offer)));
          }));
  add("write_files",
      SyncCommand<std::vector<std::string>>(
          {"files"}, [](const Invocation&, std::vector<std::string> paths) {
            std::vector<std::string> uris;
            for (const std::string& path : paths) {
              gchar* uri =
                  path.empty() || path[0] != '/'
                      ? nullptr
                      : g_filename_to_uri(path.c_str(), nullptr, nullptr);
              if (!uri)
                return InvokeResult::Error(
                    "invalid argument `files`: not an absolute path: " + path);
              uris.emplace_back(uri);
              g_free(uri);
            }
            clip::Offer offer;
            offer.raw.emplace_back("text/uri-list", clip::MakeUriList(uris));
            return clipboard_plugin_internal::Written(
                clip::Write(std::move(offer)));
          }));
  add("clear", SyncCommand<>({}, [](const Invocation&) {
        return clipboard_plugin_internal::Written(clip::Clear());
      }));

  // The three monitor handlers each hold a reference, so this state lives as long as they stay
  // registered. Each call of this function makes its own.
  auto monitor = std::make_shared<clipboard_plugin_internal::Monitor>();
  monitor->app = &app;
  add("start_monitor", SyncCommand<>({}, [monitor](const Invocation& inv) {
        // The label goes in before the watch exists, so the first change already finds it. A
        // second web view joins the running watch.
        monitor->labels.insert(inv.webview_label);
        if (!monitor->watch) {
          // The watch belongs to the Monitor, so a shared pointer in its callback would form a
          // cycle and neither would be freed. The bare pointer holds because the watch goes away
          // with its owner.
          clipboard_plugin_internal::Monitor* m = monitor.get();
          monitor->watch =
              std::make_unique<clip::ChangeWatch>([m] { m->Changed(); });
        }
        return InvokeResult::Ok();
      }));
  add("stop_monitor", SyncCommand<>({}, [monitor](const Invocation& inv) {
        // Erasing an absent label and resetting an absent watch do nothing, so a stop without a
        // start still answers success.
        monitor->labels.erase(inv.webview_label);
        if (monitor->labels.empty())
          monitor->watch.reset();
        return InvokeResult::Ok();
      }));
  // Answers for the invoking web view alone: a watch kept running by another page does not make
  // this true.
  add("is_monitor_running", SyncCommand<>({}, [monitor](const Invocation& inv) {
        return InvokeResult::Ok(
            JsonValue(monitor->labels.count(inv.webview_label) > 0));
      }));

  add("ping", SyncCommand<>({}, [](const Invocation&) {
        return InvokeResult::Ok(JsonValue("pong"));
      }));
  plugins::RegisterUnsupported(r, clipboard_plugin_internal::kPlugin,
                               {"execute"});
}

}  // namespace webshell

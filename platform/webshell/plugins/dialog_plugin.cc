/*
 * Shows native GTK message boxes and file choosers for web pages and sends the user's choice back
 * through a CommandResponder. RegisterDialogPlugin binds command names to handlers: BoxCommand
 * builds the message-box ones, while the file ones read their options with ParseFileOptions. A
 * handler checks its arguments and rejects bad ones before any widget exists; then ShowBox or
 * ShowFileChooser sets up the dialog, shows it and returns without waiting. The responder moves
 * into a small heap object tied to the dialog's "response" signal connection, so the answer comes
 * later from the signal handler and the object is freed when that connection goes away.
 */
#include "webshell/plugins/dialog_plugin.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json_value.h"
#include "webshell/app.h"
#include "webshell/plugins/plugin_util.h"

// The X headers define macros that clash with names above: they come last.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace webshell {
namespace {

using base::json::JsonValue;

}  // namespace

namespace dialog_plugin_internal {
namespace {

constexpr std::string_view kPlugin = "plugin:dialog|";

// The toolkit window of the invoking page, to keep dialogs above it.
GtkWindow* ParentOf(const Invocation& inv) {
  std::shared_ptr<Window> window =
      inv.app ? inv.app->GetWindow(inv.window_label) : nullptr;
  uint64_t xid = window ? window->NativeHandle() : 0;
  // Zero stands for no app, no such window or no native handle. The dialog then simply opens
  // without a parent.
  if (!xid)
    return nullptr;
  GtkWindow* found = nullptr;
  // GTK allocates this list but does not add references to the windows in it, so only the list
  // itself is freed below.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l && !found; l = l->next) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(l->data));
    // A toplevel that is not realized has no GdkWindow, and an XID can be read only from an X11
    // one, so both checks must come before the comparison. On another backend nothing matches and
    // the result is null.
    if (gdk && GDK_IS_X11_WINDOW(gdk) && gdk_x11_window_get_xid(gdk) == xid)
      found = GTK_WINDOW(l->data);
  }
  g_list_free(toplevels);
  return found;
}

// Maps the page's `kind` to an icon type. An absent kind gives the fallback, which is how the
// question icon is reached, since no kind string selects it. Nullopt is returned only together
// with a filled `error`.
std::optional<GtkMessageType> MessageType(
    const std::optional<std::string>& kind,
    GtkMessageType fallback,
    std::string* error) {
  if (!kind)
    return fallback;
  if (*kind == "info")
    return GTK_MESSAGE_INFO;
  if (*kind == "warning")
    return GTK_MESSAGE_WARNING;
  if (*kind == "error")
    return GTK_MESSAGE_ERROR;
  *error =
      "invalid argument `kind`: expected \"info\", \"warning\" or "
      "\"error\"";
  return std::nullopt;
}

// What a message box answers for each response.
enum class Answer { kNull, kBool };

// State that must outlive ShowBox, because the user responds after it has returned. The signal
// connection owns it.
struct BoxCall {
  CommandResponder responder;
  Answer answer;
};

// Builds and shows one message box without blocking. `buttons` must hold at least one entry, as
// the first becomes the default response. `inv` and the strings are used only during this call and
// are not kept for the response.
void ShowBox(
    const Invocation& inv,
    const std::string& message,
    const std::optional<std::string>& title,
    GtkMessageType type,
    const std::vector<std::pair<std::string, GtkResponseType>>& buttons,
    Answer answer,
    CommandResponder responder) {
  // The message goes through "%s" because this function takes a printf format: a page's text such
  // as "100% done" would otherwise be parsed for conversions.
  GtkWidget* dialog = gtk_message_dialog_new(
      ParentOf(inv),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                  GTK_DIALOG_DESTROY_WITH_PARENT),
      type, GTK_BUTTONS_NONE, "%s", message.c_str());
  if (title)
    gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  for (const auto& [label, response] : buttons)
    gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), response);
  // The first button is the one Enter activates, so the order in which RegisterDialogPlugin lists
  // the choices matters: Yes for "ask", Ok for the others.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), buttons.front().second);
  // The call lives as long as the dialog: a dialog destroyed without a
  // response (its window gone) answers through the responder's own error.
  auto* call = new BoxCall{std::move(responder), answer};
  // The destroy notify ties the BoxCall to the connection, so it is deleted both after a response
  // and when the dialog goes away without one.
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* c = static_cast<BoxCall*>(data);
        if (c->responder.pending()) {
          // With kBool only Yes and Ok count as true. No, Cancel and closing the box, which
          // arrives as GTK_RESPONSE_DELETE_EVENT, all give false. With kNull the response is not
          // looked at.
          if (c->answer == Answer::kNull)
            c->responder.Resolve();
          else
            c->responder.Resolve(JsonValue(response == GTK_RESPONSE_YES ||
                                           response == GTK_RESPONSE_OK));
        }
        // Destroying the dialog drops the connection and with it the BoxCall, so the answer has to
        // be given before this and `c` must not be used after it.
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      call,
      +[](gpointer data, GClosure*) { delete static_cast<BoxCall*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

// A message-box command: `buttons` gives the labels' argument names with
// their defaults and responses.
struct ButtonChoice {
  // Both strings are kept as bare pointers for as long as the command handler exists, so they need
  // static storage, such as literals.
  const char* arg;
  const char* fallback;
  GtkResponseType response;
};

// Returns a handler that owns its list of choices and can run many times: each call reads the
// labels afresh into a local `buttons` and leaves `choices` untouched.
CommandHandler BoxCommand(GtkMessageType default_type,
                          std::vector<ButtonChoice> choices,
                          Answer answer) {
  return [default_type, choices = std::move(choices), answer](
             const Invocation& inv, CommandResponder responder) {
    const JsonValue& args = inv.args;
    if (!args["message"].IsString()) {
      // Tells an argument of the wrong type from one that was not sent, so the page gets the
      // fitting message.
      responder.Reject(args.Contain("message")
                           ? "invalid argument `message` of command `" +
                                 inv.command + "`: expected a string"
                           : "missing argument `message` of command `" +
                                 inv.command + "`");
      return;
    }
    // Null or absent yields nullopt with `error` left alone; a wrong type also yields nullopt but
    // sets `error`. The callers below therefore test `error` once at the end, and if several
    // arguments are bad the last one read is reported.
    auto optional_text = [&](const char* name,
                             std::string* error) -> std::optional<std::string> {
      const JsonValue& v = args[name];
      if (v.IsNull())
        return std::nullopt;
      if (!v.IsString()) {
        *error =
            std::string("invalid argument `") + name + "`: expected a string";
        return std::nullopt;
      }
      return v.AsString();
    };
    std::string error;
    std::optional<std::string> title = optional_text("title", &error);
    std::optional<std::string> kind = optional_text("kind", &error);
    std::vector<std::pair<std::string, GtkResponseType>> buttons;
    for (const ButtonChoice& choice : choices) {
      std::optional<std::string> label = optional_text(choice.arg, &error);
      // An empty label falls back to the default too, so a button is not left blank: `okLabel` ""
      // shows "Ok".
      buttons.emplace_back(label && !label->empty() ? *label : choice.fallback,
                           choice.response);
    }
    // The kind is checked only if nothing failed before, which keeps an earlier error from being
    // overwritten.
    std::optional<GtkMessageType> type =
        error.empty() ? MessageType(kind, default_type, &error) : std::nullopt;
    if (!error.empty() || !type) {
      responder.Reject(error);
      return;
    }
    ShowBox(inv, args["message"].AsString(), title, *type, buttons, answer,
            std::move(responder));
  };
}

// --- File dialogs
// --------------------------------------------------------------

struct FileOptions {
  // Unset means the chooser uses a title that fits its mode.
  std::optional<std::string> title;
  // Either absent, empty or absolute after parsing; an empty one is ignored by ShowFileChooser.
  std::optional<std::string> default_path;
  // Display name of each filter with its extensions, which have passed ValidExtension and carry no
  // leading "*.".
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  // Has an effect only when opening; saving always picks a single path.
  bool multiple = false;
  bool directory = false;
  bool can_create_directories = true;
};

// Accepts what ExtensionPattern can turn into a glob without changing its meaning: 1 to 32 bytes,
// no slashes, brackets, question marks or control characters, and a star only when it stands
// alone. So "png", "tar.gz" and "*" pass, while "*.png" and "p*" fail.
bool ValidExtension(const std::string& ext) {
  if (ext.empty() || ext.size() > 32)
    return false;
  for (char c : ext) {
    // The cast keeps bytes of 0x80 and above, as in UTF-8 text, from comparing as negative and
    // being taken for control characters.
    if (c == '/' || c == '\\' || c == '[' || c == ']' || c == '?' ||
        static_cast<unsigned char>(c) < 0x20)
      return false;
  }
  return ext == "*" || ext.find('*') == std::string::npos;
}

// Case-insensitive: "png" matches "*.png" and "*.PNG" alike.
std::string ExtensionPattern(const std::string& ext) {
  if (ext == "*")
    return "*";
  std::string pattern = "*.";
  for (char c : ext) {
    // The ASCII functions ignore the locale and leave non-ASCII bytes as they are, so multi-byte
    // characters stay whole.
    char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    // Only letters need a bracket pair: "mp3" becomes "*.[mM][pP]3".
    if (lower != upper) {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Turns the page's `options` into FileOptions. Null gives the defaults, and so does a null or
// absent member for its own field. The first bad value stops parsing, sets `error` and returns
// nullopt.
std::optional<FileOptions> ParseFileOptions(const JsonValue& v,
                                            std::string* error) {
  FileOptions out;
  if (v.IsNull())
    return out;
  if (!v.IsObject()) {
    *error = "invalid argument `options`: expected an object";
    return std::nullopt;
  }
  auto text = [&](const char* name, std::optional<std::string>* into) {
    const JsonValue& m = v[name];
    if (m.IsNull())
      return true;
    if (!m.IsString()) {
      *error = std::string("invalid option `") + name + "`: expected a string";
      return false;
    }
    *into = m.AsString();
    return true;
  };
  auto flag = [&](const char* name, bool* into) {
    const JsonValue& m = v[name];
    if (m.IsNull())
      return true;
    if (!m.IsBoolean()) {
      *error = std::string("invalid option `") + name + "`: expected a boolean";
      return false;
    }
    *into = m.AsBoolean();
    return true;
  };
  // The chain short-circuits, so `error` describes the first bad option and later ones are not
  // read.
  if (!text("title", &out.title) || !text("defaultPath", &out.default_path) ||
      !flag("multiple", &out.multiple) || !flag("directory", &out.directory) ||
      !flag("canCreateDirectories", &out.can_create_directories))
    return std::nullopt;
  const JsonValue& filters = v["filters"];
  if (!filters.IsNull()) {
    const char* bad =
        "invalid option `filters`: expected [{name, extensions: [text]}]";
    if (!filters.IsArray()) {
      *error = bad;
      return std::nullopt;
    }
    for (size_t i = 0; i < filters.Size(); ++i) {
      const JsonValue& f = filters[i];
      if (!f.IsObject() || !f["name"].IsString() ||
          !f["extensions"].IsArray()) {
        *error = bad;
        return std::nullopt;
      }
      std::vector<std::string> exts;
      for (size_t j = 0; j < f["extensions"].Size(); ++j) {
        const JsonValue& e = f["extensions"][j];
        if (!e.IsString() || !ValidExtension(e.AsString())) {
          *error =
              "invalid option `filters`: bad extension " + e.ToCompactString();
          return std::nullopt;
        }
        exts.push_back(e.AsString());
      }
      out.filters.emplace_back(f["name"].AsString(), std::move(exts));
    }
  }
  // A relative path would depend on the working directory of this process, which the page does not
  // know.
  if (out.default_path && !out.default_path->empty() &&
      (*out.default_path)[0] != '/') {
    *error = "invalid option `defaultPath`: expected an absolute path";
    return std::nullopt;
  }
  return out;
}

// Copies the one option the response handler needs, since the FileOptions may be gone by the time
// the user answers.
struct FileCall {
  CommandResponder responder;
  bool multiple = false;
};

// Sets up one native chooser for opening or saving and shows it without blocking. When `save` is
// true, the `directory` and `multiple` options are ignored.
void ShowFileChooser(const Invocation& inv,
                     const FileOptions& o,
                     bool save,
                     CommandResponder responder) {
  GtkFileChooserAction action =
      save ? GTK_FILE_CHOOSER_ACTION_SAVE
           : (o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                          : GTK_FILE_CHOOSER_ACTION_OPEN);
  const char* fallback_title =
      save ? "Save" : (o.directory ? "Choose a folder" : "Open");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(o.title ? o.title->c_str() : fallback_title,
                                  ParentOf(inv), action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // GTK does not allow multiple selection in save mode, hence the `!save`.
  gtk_file_chooser_set_select_multiple(chooser, !save && o.multiple);
  gtk_file_chooser_set_create_folders(chooser, o.can_create_directories);
  if (save)
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const auto& [name, exts] : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const std::string& ext : exts)
      gtk_file_filter_add_pattern(filter, ExtensionPattern(ext).c_str());
    // The chooser takes over the filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (o.default_path && !o.default_path->empty()) {
    const std::string& path = *o.default_path;
    // An existing directory becomes the starting folder. Anything else is split: "/home/u/a.txt"
    // starts in "/home/u" and leaves "a.txt" as the name.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else {
      gchar* dir = g_path_get_dirname(path.c_str());
      gchar* base = g_path_get_basename(path.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, dir);
      // When saving, the name is prefilled even if no such file exists yet, as a suggestion. When
      // opening, the file is preselected only if it exists.
      if (save)
        gtk_file_chooser_set_current_name(chooser, base);
      else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
        gtk_file_chooser_set_filename(chooser, path.c_str());
      g_free(dir);
      g_free(base);
    }
  }
  auto* call = new FileCall{std::move(responder), !save && o.multiple};
  g_signal_connect_data(
      native, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* c = static_cast<FileCall*>(data);
        // Cancelling or closing the chooser is a normal outcome: the page gets an empty answer,
        // not an error.
        if (response != GTK_RESPONSE_ACCEPT) {
          c->responder.Resolve();
        } else {
          JsonValue paths(base::json::kJsonArray);
          // The caller owns both the list and its strings. Each path is copied into a std::string
          // before its original is freed, and the list cells go last.
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* f = files; f; f = f->next) {
            paths.AddaJsonObject(
                JsonValue(std::string(static_cast<char*>(f->data))));
            g_free(f->data);
          }
          g_slist_free(files);
          // Accepting can still yield no local filename, and this check keeps `paths[0]` from
          // being read on an empty array. Otherwise the shape follows the request: an array if
          // `multiple` was asked for, even for one file, else a single string.
          if (paths.Size() == 0)
            c->responder.Resolve();
          else if (c->multiple)
            c->responder.Resolve(std::move(paths));
          else
            c->responder.Resolve(paths[0]);
        }
        // The reference taken at show time.
        g_object_unref(d);
      }),
      call,
      +[](gpointer data, GClosure*) { delete static_cast<FileCall*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace
}  // namespace dialog_plugin_internal

// Registers the message-box and file commands. "message" answers with no value, "ask" and
// "confirm" with a boolean; the latter two differ in their labels and response codes.
void RegisterDialogPlugin(App& app) {
  CommandRegistry& r = app.commands();
  plugins::Add(
      r, dialog_plugin_internal::kPlugin, "message",
      BoxCommand(GTK_MESSAGE_INFO, {{"okLabel", "Ok", GTK_RESPONSE_OK}},
                 dialog_plugin_internal::Answer::kNull));
  plugins::Add(r, dialog_plugin_internal::kPlugin, "ask",
               BoxCommand(GTK_MESSAGE_QUESTION,
                          {{"yesButtonLabel", "Yes", GTK_RESPONSE_YES},
                           {"noButtonLabel", "No", GTK_RESPONSE_NO}},
                          dialog_plugin_internal::Answer::kBool));
  plugins::Add(r, dialog_plugin_internal::kPlugin, "confirm",
               BoxCommand(GTK_MESSAGE_QUESTION,
                          {{"okLabel", "Ok", GTK_RESPONSE_OK},
                           {"cancelLabel", "Cancel", GTK_RESPONSE_CANCEL}},
                          dialog_plugin_internal::Answer::kBool));
  // Both commands share one handler body. `save` is captured by value because the handler outlives
  // the loop.
  for (bool save : {false, true}) {
    plugins::Add(r, dialog_plugin_internal::kPlugin, save ? "save" : "open",
                 AsyncCommand<std::optional<JsonValue>>(
                     {"options"}, [save](const Invocation& inv,
                                         std::optional<JsonValue> options,
                                         CommandResponder responder) {
                       std::string error;
                       // An absent `options` goes in as a default JsonValue, so a page can call
                       // the command with no arguments.
                       std::optional<dialog_plugin_internal::FileOptions> o =
                           dialog_plugin_internal::ParseFileOptions(
                               options ? *options : JsonValue(), &error);
                       if (!o) {
                         responder.Reject(error);
                         return;
                       }
                       ShowFileChooser(inv, *o, save, std::move(responder));
                     }));
  }
}

}  // namespace webshell

// The clipboard plugin with change monitoring: "plugin:clipboard|<command>".
//
// Tests, each answering a boolean: has_text, has_html, has_rtf, has_image,
// has_files; available_types answers them together as
// {text, html, rtf, image, files}.
// Reads: read_text, read_html, read_rtf -> string; read_image_base64 -> the
// image as Base64 PNG; read_image_binary -> the PNG bytes as an array;
// read_files -> absolute paths (file URIs only); read_files_uris -> URIs.
// A read of a kind the clipboard does not hold rejects.
// Writes: write_text {text}; write_html {html}; write_html_and_text
// {html, text}; write_rtf {rtf}; write_image_base64 {base64Image};
// write_image_binary {bytes}; write_files_uris {filesUris}; write_files
// {files} (absolute paths); clear.
// Monitor, per web view: start_monitor, stop_monitor, is_monitor_running.
// While a web view's monitor runs, each change of the clipboard's owner
// sends it the event kClipboardChangeEvent (payload null); the page reads
// what it needs itself.
// ping answers "pong"; execute is unsupported.
#pragma once

namespace webshell {

class App;

inline constexpr char kClipboardChangeEvent[] = "clipboard://change";

// Registers the commands on `app` (main thread).
void RegisterClipboardPlugin(App& app);

}  // namespace webshell

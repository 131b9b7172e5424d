#include "web_engine_check/web_engine_check.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "launch_report/launch_report.h"
#include "locale_manager/locale_manager.h"
#include "log/shell_log.h"

namespace tavelin::web_engine_check {

namespace {

constexpr char kLogFile[] = "webview2_detector";
constexpr char kDefaultDownloadUrl[] =
    "https://packages.debian.org/bookworm/libwebkit2gtk-4.1-0";

struct Texts {
  const char* caption;
  const char* message;
};

Texts TextsFor(const std::string& language) {
  if (language == "en") {
    return {"Warning Prompt",
            "An abnormal system environment has been detected, and the "
            "application cannot be launched. Please download the latest "
            "version of WebKitGTK, install it with administrator privileges, "
            "then try restarting the application."};
  }
  if (language == "zh-HK") {
    return {"異常提示",
            "檢測到系統環境異常，暫無法啟動應用程式。請下載新版WebKitGTK並以"
            "系統管理員權限安裝後，重新啟動應用程式並嘗試。"};
  }
  return {"异常提示",
          "检测到系统环境异常，暂无法启动应用，请下载新版WebKitGTK以管理员权"
          "限安装后重启应用尝试。"};
}

bool IsWebAddress(std::string_view text) {
  return text.starts_with("https://") || text.starts_with("http://");
}

// A modal box with OK and Cancel and no owner; the toolkit's answer.
int AskOkCancel(const Texts& texts) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                             GTK_BUTTONS_OK_CANCEL, "%s", texts.message);
  gtk_window_set_title(GTK_WINDOW(dialog), texts.caption);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // OK is the default button, as in the system's own box.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer;
}

// Opens `url` with the desktop's default application, without a shell.
bool OpenInBrowser(const std::string& url, std::string* error) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"),
                   const_cast<gchar*>(url.c_str()), nullptr};
  GError* spawn_error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                     nullptr, nullptr, &spawn_error)) {
    *error = spawn_error ? spawn_error->message : "spawn failed";
    g_clear_error(&spawn_error);
    return false;
  }
  return true;
}

}  // namespace

std::string web_engine_download_url() {
  const char* configured = std::getenv("TAVELIN_WEB_ENGINE_DOWNLOAD_URL");
  if (configured && IsWebAddress(configured))
    return configured;
  return kDefaultDownloadUrl;
}

void on_webview2_created(const ShellResult<void>& outcome) {
  if (outcome) {
    log::shell_log(log::kInfo, kLogFile, "webview2 create success");
    launch_report::report_launch_trace("webview2_ready", 0);
    return;
  }
  log::shell_log(log::kError, kLogFile,
                 "webview2 create failed: " + outcome.error().Display());
  launch_report::report_launch_trace("webview2_not_ready", 0);

  int answer = AskOkCancel(TextsFor(locale::get_system_language()));
  if (answer == GTK_RESPONSE_CANCEL || answer == GTK_RESPONSE_DELETE_EVENT) {
    // Closing the box is answering Cancel, as the system box does.
    log::shell_log(log::kInfo, kLogFile, "user click Cancel.");
    return;
  }
  if (answer != GTK_RESPONSE_OK) {
    log::shell_log(log::kError, kLogFile,
                   "unexpected message box result: " + std::to_string(answer));
    return;
  }
  log::shell_log(log::kInfo, kLogFile, "user click OK");
  std::string error;
  if (OpenInBrowser(web_engine_download_url(), &error)) {
    log::shell_log(log::kInfo, kLogFile, "open webview2 page succeeded");
  } else {
    log::shell_log(log::kError, kLogFile,
                   "open webview2 page failed, error is : " + error);
  }
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tavelin::web_engine_check

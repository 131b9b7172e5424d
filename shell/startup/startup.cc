#include "startup/startup.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "appstate/app_state.h"
#include "auto_launch/auto_launch.h"
#include "base/file/home_path.h"
#include "bridge/biz_model.h"
#include "bridge/kevda_functions.h"
#include "bridge/main_thread.h"
#include "bridge/mod.h"
#include "commands_mod/commands.h"
#include "config/app_context.h"
#include "config/shell_command_authorizer.h"
#include "content/content_loader.h"
#include "content/content_updater.h"
#include "content/web_db.h"
#include "cppext/kevda_signpost.h"
#include "crash_guard/crash_guard.h"
#include "deeplink/deeplink.h"
#include "launch_report/launch_report.h"
#include "log/shell_log.h"
#include "log/shell_panic.h"
#include "panic_hook/panic_hook.h"
#include "path/path.h"
#include "startup/framework_plugins.h"
#include "startup/run_hooks.h"
#include "startup/shortcut_suppression.h"
#include "tavelin/build_info.h"
#include "theme_manager/theme_manager.h"
#include "update_tasks/plugin_road.h"
#include "user_info/user_info.h"
#include "util/app_handle.h"
#include "util/app_util.h"
#include "util/task_runtime.h"
#include "util/thread_name.h"
#include "webshell/app.h"
#include "webshell/plugins/prevent_default_plugin.h"
#include "window/window_registry.h"
#include "window/windows_manager.h"
#include "window_event/window_event.h"

namespace tavelin::startup {
namespace {

namespace fs = std::filesystem;

// Every folder of the application and its library is found from HOME: a
// relative one would put the user's data wherever the start happened to
// be, and an unset one leaves nowhere to keep it. The text says what to
// mend, or nothing when HOME can be used.
std::optional<std::string> HomeProblem() {
  const char* home = std::getenv("HOME");
  if (!home || !*home)
    return std::string(
        "tavelin: HOME is not set; it must name the user's "
        "home folder by an absolute path");
  if (home[0] != '/')
    return "tavelin: HOME is \"" + std::string(home) +
           "\", not an absolute path; it must name the user's home folder "
           "from /";
  return std::nullopt;
}

}  // namespace

namespace startup_internal {
namespace {

constexpr char kLogFile[] = "main";
constexpr char kRestartArgument[] = "--restart_wait_pid=";

void Log(uint16_t level, const std::string& text) {
  log::shell_log(level, kLogFile, text);
}
void Trace(const std::string& text) {
  Log(log::kInfo, "[trace] " + text);
}

uint64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start)
          .count());
}

// Set once, read afterwards on the main thread.
struct ProcessSlots {
  std::once_flag arguments_once;
  std::vector<std::string> arguments;
  std::once_flag state_once;
  std::unique_ptr<appstate::AppState> state;
  std::once_flag clear_once;
};
ProcessSlots& Slots() {
  static ProcessSlots slots;
  return slots;
}

// Whether the task whose stat file is `path` has not ended: a task that has
// ended but was not reaped yet (a zombie) is gone for us, and so is one
// whose file is gone.
// Read with the system's calls, not a stream: a task that ends between
// the open and the read fails the read (ESRCH), which the C++ library's
// file buffer throws as an exception, ending the start that waits.
bool TaskRunning(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      ::close(fd);
      return false;
    }
    break;
  }
  ::close(fd);
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ||
         (text[close + 2] != 'Z' && text[close + 2] != 'X');
}

bool ProcessRunning(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX))
    return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
    return false;
  // The process has ended once every thread of it has. Its main thread
  // turns into a zombie as soon as it is done while another thread may
  // still be tearing the process down, with its files open: the
  // single-instance lock is released only after that, and a start that
  // went on at the main thread's end would find the lock held and hand
  // itself over to a process that is going away.
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  bool listed = false;
  for (fs::directory_iterator it(proc / "task", ec), end; !ec && it != end;
       it.increment(ec)) {
    listed = true;
    if (TaskRunning(it->path() / "stat"))
      return true;
  }
  return listed ? false : TaskRunning(proc / "stat");
}

bridge::KevdaBindInputs BindInputs(const std::string& program_dir) {
  bridge::KevdaBindInputs inputs;
  // Beside the executable, by absolute path: neither the search path nor
  // the working directory chooses the library.
  inputs.library_path = program_dir + "/libquenmark.so";
  auto root = path::resolve_app_dir(path::AppDirKind::kAppRoot);
  auto temp = path::resolve_app_dir(path::AppDirKind::kTemp);
  inputs.root_data_dir = root.ok() ? root.value() : "";
  inputs.temp_dir = temp.ok() ? temp.value() : "";
  inputs.app_publish_channel = build_info::kPublishChannel;
  inputs.channel_id = build_info::kChannelId;
  inputs.vorn_branch = build_info::kBranch;
  inputs.vorn_job_id = build_info::kJobId;
  inputs.vorn_build_id = build_info::kBuildId;
  inputs.vorn_repo_commit = build_info::kCommit;
  inputs.app_version = build_info::kAppVersion;
  inputs.app_full_version = build_info::kAppFullVersion;
  const std::string version = build_info::kAppVersion;
  inputs.app_short_version = version.substr(0, version.rfind('.'));
  // Through a temporary: assigning this constant directly draws a false
  // -Wrestrict warning from GCC 12 in optimised builds.
  inputs.baseline = std::string(build_info::kBaseline);
  inputs.package_type = build_info::kPackageType;
  // Without a known base the library reads no policy file of that kind.
  auto machine_policy =
      path::login_policy_file(path::LoginPolicyScope::kMachine);
  auto user_policy = path::login_policy_file(path::LoginPolicyScope::kUser);
  inputs.login_policy_machine_file =
      machine_policy.ok() ? machine_policy.value() : "";
  inputs.login_policy_user_file = user_policy.ok() ? user_policy.value() : "";
  // The shell names the file from its own installed package: the library
  // plays it when the call's music is on, and no page chooses a path.
  inputs.call_music_file = content::installed_content_file(
      "call-music.wav", content::installed_package_candidates());
  inputs.second_instance_callback = &deeplink::single_instance_callback;
  return inputs;
}

}  // namespace
}  // namespace startup_internal

void set_process_arguments(std::vector<std::string> arguments) {
  std::call_once(startup_internal::Slots().arguments_once, [&] {
    startup_internal::Slots().arguments = std::move(arguments);
  });
}

const std::vector<std::string>& process_arguments() {
  return startup_internal::Slots().arguments;
}

appstate::AppState* managed_app_state() {
  return startup_internal::Slots().state.get();
}

std::optional<ShellResult<uint32_t>> find_restart_pid(
    const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument.rfind(startup_internal::kRestartArgument, 0) != 0)
      continue;
    std::string text = argument;
    for (size_t at = text.find(startup_internal::kRestartArgument);
         at != std::string::npos;
         at = text.find(startup_internal::kRestartArgument)) {
      text.erase(at, sizeof(startup_internal::kRestartArgument) - 1);
    }
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+')
      digits.remove_prefix(1);
    if (digits.empty())
      return ShellResult<uint32_t>(
          ShellError::InvalidParamWithNameValue("pid", "empty text"));
    uint32_t pid = 0;
    auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec == std::errc::result_out_of_range)
      return ShellResult<uint32_t>(
          ShellError::InvalidParamWithNameValue("pid", "number too large"));
    if (ec != std::errc() || end != digits.data() + digits.size())
      return ShellResult<uint32_t>(
          ShellError::InvalidParamWithNameValue("pid", "invalid digit"));
    return ShellResult<uint32_t>(pid);
  }
  return std::nullopt;
}

bool wait_for_process_end(uint32_t pid,
                          int checks,
                          std::chrono::milliseconds interval) {
  for (int i = 0; i < checks; ++i) {
    if (!startup_internal::ProcessRunning(pid))
      return true;
    if (i + 1 < checks)
      std::this_thread::sleep_for(interval);
  }
  // A process that does not end must not hold the start for ever; the start
  // goes on without a word about it.
  return false;
}

void try_win_restart_wait(const std::vector<std::string>& arguments) {
  std::optional<ShellResult<uint32_t>> pid = find_restart_pid(arguments);
  if (!pid)
    return;
  if (!pid->ok()) {
    startup_internal::Log(log::kError, "Failed to parse PID from argument: " +
                                           pid->error().value());
    return;
  }
  wait_for_process_end(pid->value());
}

void clear_before_exit() {
  std::call_once(startup_internal::Slots().clear_once, [] {
    startup_internal::Trace("clear before exit");
    // Its checks read the library: it ends before the library does.
    update_tasks::stop_plugin_road();
    // So do the content notices' checks.
    content::stop_content_checks();
    bridge::shutdown_kevda();
    // The shell's own workers end with the library stack: no thread is
    // left to run into a library that has gone.
    util::shutdown_shell_runtime();
    log::seal_log_sink();
  });
}

int shell_main() {
  if (std::optional<std::string> problem = HomeProblem()) {
    // Nothing is started yet, nor the log: only the text and 101.
    const std::string text = *problem + "\n";
    (void)!write(STDERR_FILENO, text.data(), text.size());
    return panic_hook::kPanicExitStatus;
  }
  launch_report::record_launch_start();
  if (!util::is_local_build_branch()) {
    util::setup_path_env();
    path::set_version_dll_directory();
  }
  const auto restart_start = std::chrono::steady_clock::now();
  try_win_restart_wait(process_arguments());
  crash_guard::run_crash_guard();
  const uint64_t restart_ms = startup_internal::MillisSince(restart_start);

  const auto bind_start = std::chrono::steady_clock::now();
  startup_internal::Trace("load cppext start");
  auto program = path::resolve_app_dir(path::AppDirKind::kProgramDir);
  // Mapping and relocating the library stack (libquenmark and everything
  // below it) and the toolkit's start (the display connection and the GL
  // probe, mostly waits on the display server) need nothing of each other,
  // and one after the other they were the longest stretch before the first
  // window. The library is mapped on a helper thread while this thread
  // starts the toolkit; the binding then finds it loaded and runs the
  // library's own start here as before, so a second instance still ends on
  // this thread. The toolkit keeps what App::Create asks of it later.
  std::optional<bridge::KevdaBindInputs> inputs;
  if (program.ok())
    inputs = startup_internal::BindInputs(program.value());
  void* preloaded = nullptr;
  {
    std::thread preload;
    if (inputs) {
      try {
        preload = std::thread([&preloaded, path = inputs->library_path] {
          preloaded = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        });
      } catch (const std::system_error&) {
        // No thread to spare: the binding loads the library itself.
      }
    }
    // A display that cannot be reached is not an error here: App::Create
    // tries again and reports it.
    (void)webshell::InitToolkit();
    if (preload.joinable())
      preload.join();
  }
  ShellResult<void> bound =
      inputs ? bridge::bind_kevda(*inputs) : ShellResult<void>(program.error());
  // The binding holds a reference of its own; when the early load failed,
  // the binding's own load has said why.
  if (preloaded)
    dlclose(preloaded);
  if (!bound.ok()) {
    startup_internal::Log(log::kError,
                          "failed to load cppext: " + bound.error().Debug());
    const std::string text = "init cppext failed: " + bound.error().Display();
    // The panic hook is not in yet: no report, only the text and 101.
    (void)!write(STDERR_FILENO, (text + "\n").data(), text.size() + 1);
    startup_internal::Log(log::kError, text);
    return panic_hook::kPanicExitStatus;
  }
  const uint64_t bind_ms = startup_internal::MillisSince(bind_start);
  startup_internal::Trace("load cppext end");
  startup_internal::Trace("init quorvin start");
  const auto hook_start = std::chrono::steady_clock::now();
  panic_hook::install_panic_hook();
  const uint64_t hook_ms = startup_internal::MillisSince(hook_start);
  startup_internal::Trace("init quorvin end");

  launch_report::subscribe_launch_pause();
  launch_report::report_launch_trace("drummel_core_try_win_restart_wait",
                                     restart_ms);
  launch_report::report_launch_trace("drummel_core_load_cppext", bind_ms);
  launch_report::report_launch_trace("drummel_core_init_quorvin", hook_ms);

  cppext::signpost_begin_event(cppext::kSignpostCategory, "common_db", 200002);
  ShellResult<void> common = content::init_common_db();
  cppext::signpost_end_event(cppext::kSignpostCategory, "common_db", 200002);
  // A store that cannot be made (a full disk) must not stop the start: the
  // pages' global values read as absent and are not kept this run.
  if (!common.ok()) {
    startup_internal::Log(log::kError,
                          "common db init failed, going on without it: " +
                              common.error().Display());
  }
  cppext::signpost_begin_event(cppext::kSignpostCategory, "open_with_check",
                               200001);
  cppext::signpost_end_event(cppext::kSignpostCategory, "open_with_check",
                             200001);
  return run_app();
}

config::AppContext build_generated_context(
    const std::function<config::AppContext()>& build,
    size_t stack_size) {
  config::ConfigThreadResult result = config::run_on_config_thread(
      [&build] {
        // The full name, for the panic hook and the log; the system keeps
        // only its first 15 bytes.
        util::set_current_thread_name(kConfigThreadName);
        return build();
      },
      stack_size);
  switch (result.outcome) {
    case config::ConfigThreadResult::Outcome::kBuilt:
      return std::move(*result.context);
    case config::ConfigThreadResult::Outcome::kCannotStart:
      shell_panic("unable to create thread with 8MiB stack");
    case config::ConfigThreadResult::Outcome::kFailed:
      break;
  }
  std::string text;
  if (!result.failure.empty())
    text = result.failure + "\n";
  text += "the generated Drummel `Context` panicked during creation\n";
  (void)!write(STDERR_FILENO, text.data(), text.size());
  // The library stack's threads are running: static destructors must not
  // run under them, so the process ends here and now.
  _exit(panic_hook::kPanicExitStatus);
}

int run_app() {
  startup_internal::Trace("drummel run");
  ShellResult<user_info::UserInfo> user = user_info::open_user_info();
  if (!user.ok())
    shell_panic("load zkv failed");

  // The toolkit starts first: a package that cannot be opened is told to
  // the user in a message box.
  config::AppContext context = build_generated_context();
  webshell::AppOptions options;
  options.identifier = path::kAppIdentifier;
  if (auto root = path::resolve_app_dir(path::AppDirKind::kGlobalCaches);
      root.ok()) {
    options.data_directory = (fs::path(root.value()) / "webview").string();
  }
  std::string error;
  std::unique_ptr<webshell::App> app = webshell::App::Create(options, &error);
  if (!app)
    shell_panic("error while running drummel application: " + error);

  cppext::signpost_begin_event(cppext::kSignpostCategory, "load_pkg", 200003);
  content::LoadOptions load;
  load.on_unusable = [] { launch_report::report_alert_exit_app(); };
  content::StartContent start =
      content::load_start_content(build_info::kAppFullVersion, load);
  cppext::signpost_end_event(cppext::kSignpostCategory, "load_pkg", 200003);

  std::call_once(startup_internal::Slots().state_once, [&] {
    startup_internal::Slots().state =
        std::make_unique<appstate::AppState>(std::move(user).value());
  });
  appstate::AppState& state = *startup_internal::Slots().state;

  auto authorizer =
      std::make_shared<config::ShellCommandAuthorizer>(&context.authority);
  app->SetCommandAuthorizer(authorizer);
  register_framework_plugins(*app, authorizer);
  for (const config::PluginPageScript& script : context.page_scripts)
    app->AddPageScript(std::string(script.text),
                       webshell::ScriptFrames::kTopFrame);
  register_run_hooks(*app, state);
  commands_mod::register_commands(*app, state);
  app->RegisterUriScheme(content::kContentScheme,
                         content::make_content_protocol_handler(start.holder));
  webshell::RegisterPreventDefaultPlugin(*app, default_shortcut_suppression());

  webshell::App* app_ptr = app.get();
  // What the library's threads hand over (model answers, events, view-model
  // states) reaches the pages on this application's main thread.
  bridge::attach_main_thread_app(app_ptr);
  bool set_up = false;
  app->AddRunEventHandler([&](const webshell::RunEvent& event) {
    if (event.kind == webshell::RunEventKind::kReady && !set_up) {
      set_up = true;
      ShellResult<void> done = setup_app(*app_ptr, state, start.info,
                                         start.holder, &context.authority);
      if (!done.ok())
        shell_panic("Failed to setup app: " + done.error().Display());
    }
    on_run_event(event);
  });
  // Closing the main window only hides it, and a desktop may show no tray:
  // the session's end and Ctrl+C in a terminal take the tray quit's road.
  auto exit_on_signal = [](gpointer data) -> gboolean {
    static_cast<webshell::App*>(data)->Exit(0);
    return G_SOURCE_CONTINUE;
  };
  const guint on_term = g_unix_signal_add(SIGTERM, exit_on_signal, app_ptr);
  const guint on_interrupt = g_unix_signal_add(SIGINT, exit_on_signal, app_ptr);
  const int code = app->Run();
  g_source_remove(on_term);
  g_source_remove(on_interrupt);
  clear_before_exit();
  window::testing::reset_windows_manager();
  util::testing::clear_app_handle_slots();
  bridge::attach_main_thread_app(nullptr);
  app.reset();
  return code;
}

void on_run_event(const webshell::RunEvent& event) {
  switch (event.kind) {
    case webshell::RunEventKind::kReady:
      startup_internal::Trace("application ready");
      launch_report::report_launch_trace("app_run_ready", 0);
      break;
    case webshell::RunEventKind::kWebviewEvent: {
      // The dragged files' paths, without the user's name.
      webshell::WebviewEvent shown = event.webview_event;
      for (std::string& path : shown.drag_drop.paths)
        path = base::file::HomeMaskedPath(path);
      startup_internal::Trace("webview event, label: " + event.label +
                              " event: " + webshell::DebugText(shown));
      break;
    }
    case webshell::RunEventKind::kExit:
      startup_internal::Trace("run event exit!");
      clear_before_exit();
      break;
    case webshell::RunEventKind::kExitRequested:
      // Exit requests go through.
      break;
  }
}

ShellResult<void> setup_app(webshell::App& app,
                            appstate::AppState& state,
                            const records::ContentInfo& info,
                            content::ContentPackageHolder holder,
                            config::CommandAuthority* authority) {
  startup_internal::Trace("drummel app setup start");
  content::set_content_version_info(state, info);
  bridge::init_log_collect_files();
  content::init_dynamic_resource_handlers(state);
  if (ShellResult<uint64_t> loaded =
          bridge::first_load_handler("web_content_pkg");
      !loaded.ok()) {
    return loaded.error();
  }
  startup_internal::Log(
      log::kInfo, std::string("app base info: app_full_version:") +
                      build_info::kAppFullVersion +
                      " app_publish_channel:" + build_info::kPublishChannel +
                      ", channel_id:" + build_info::kChannelId +
                      ", vorn_branch:" + build_info::kBranch +
                      ", vorn_job_id:" + build_info::kJobId +
                      ", vorn_build_id:" + build_info::kBuildId +
                      ", package_type:" + build_info::kPackageType +
                      ", os_type:linux, os_version:" + os_version());
  launch_report::report_launch_trace("app_setup_start", 0);
  util::set_util_app_handle(&app);
  // What the toolkit draws for the windows (their frames, a page's open list
  // of choices) starts in the stored theme, as the pages do.
  theme::apply_theme_to_toolkit(*state.theme_setting.lock_ignoring_poison());
  if (authority)
    add_capabilities(*authority);

  auto step = [](const char* name, uint64_t code, auto&& body) {
    cppext::signpost_begin_event(cppext::kSignpostCategory, name, code);
    body();
    cppext::signpost_end_event(cppext::kSignpostCategory, name, code);
  };
  step("content_updater", 200005, [&] {
    content::init_content_loader(holder);
    // The content update waits while the user looks at some windows.
    window::add_window_created_listener(&content::on_window_created);
  });
  step("web_db", 200006, [&] { util::set_web_db_app_handle(&app); });
  step("scheme", 200007, [&] {
    startup_internal::Log(log::kInfo, "deeplink: deeplink_handler windows");
    deeplink::handle_scheme_deeplink(&app, process_arguments(), false);
  });
  step("updater", 200008, [&] { setup_updater(app, state); });
  step("system_tray", 200009, [&] { setup_system_tray(app, state); });
  step("emit_util", 2000010, [&] { util::set_emit_app_handle(&app); });
  step("local_storage_migrate", 2000011, [&] { local_storage_migrate(app); });
  window::setup_windows_manager(app, state);
  auto_launch::setup_auto_launch(app);
  if (crash_guard::is_crash_repaired())
    bridge::report_analytics_event(1, "crash_repaired", {});
  set_main_window_property(app);
  startup_internal::Trace("drummel app setup end");
  launch_report::report_launch_trace("app_setup_end", 0);
  return {};
}

}  // namespace tavelin::startup

#include "config/app_context.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "config/internal/panic.h"
#include "tavelin/build_info.h"
#include "webshell/semver.h"

namespace tavelin::config {

namespace internal {
// The icon's pixels, generated from config/icons/tavelin.png.
extern const uint8_t kDefaultWindowIconRgba[];
extern const uint32_t kDefaultWindowIconWidth;
extern const uint32_t kDefaultWindowIconHeight;
}  // namespace internal

namespace {

constexpr const char* kVersion = tavelin::build_info::kAppVersion;

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text, std::string* error) {
  // The framework's reader, so that the shell and its updater agree on
  // every version.
  std::optional<webshell::SemVersion> parsed =
      webshell::SemVersion::Parse(text, error);
  if (!parsed)
    return std::nullopt;
  return SemVer{parsed->major, parsed->minor, parsed->patch,
                parsed->PreReleaseText(), parsed->BuildText()};
}

RgbaImage DefaultWindowIcon() {
  const uint32_t width = internal::kDefaultWindowIconWidth;
  const uint32_t height = internal::kDefaultWindowIconHeight;
  return {{internal::kDefaultWindowIconRgba, size_t{width} * height * 4},
          width,
          height};
}

AppContext build_app_context() {
  ShellConfig config = BuildShellConfig();
  PageAssets assets;
  RgbaImage icon = DefaultWindowIcon();

  std::string error;
  std::optional<SemVer> version = ParseSemVer(kVersion, &error);
  if (!version)
    internal::PanicOnUnwrap(error);
  ShellPackageInfo package_info{"Tavelin", std::move(*version),
                                "Halvenor Tavelin Team", "Tavelin App",
                                "tavelin"};

  CommandAuthority authority = BuildBuiltinCommandAuthority();
  std::span<const PluginPageScript> scripts = PluginPageScripts();

  return AppContext{std::move(config),
                    std::move(assets),
                    icon,
                    std::nullopt,
                    std::move(package_info),
                    std::nullopt,
                    std::move(authority),
                    {scripts.begin(), scripts.end()}};
}

ConfigThreadResult run_on_config_thread(
    const std::function<AppContext()>& build,
    size_t stack_size) {
  struct Job {
    const std::function<AppContext()>* build;
    ConfigThreadResult result;
  } job{&build, {}};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          Job& job = *static_cast<Job*>(arg);
          // An exception must not leave the thread: uncaught, it would end
          // the process before the start-up could say what failed.
          try {
            job.result.context.emplace((*job.build)());
            job.result.outcome = ConfigThreadResult::Outcome::kBuilt;
          } catch (const internal::UnwrapPanic&) {
            job.result.outcome = ConfigThreadResult::Outcome::kFailed;
          } catch (const std::exception& e) {
            job.result.outcome = ConfigThreadResult::Outcome::kFailed;
            job.result.failure = e.what();
          } catch (...) {
            job.result.outcome = ConfigThreadResult::Outcome::kFailed;
          }
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    job.result.outcome = ConfigThreadResult::Outcome::kCannotStart;
    job.result.start_error = rc;
    return std::move(job.result);
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

}  // namespace tavelin::config

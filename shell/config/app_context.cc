#include "config/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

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

AppContext build_app_context_on_config_thread() {
  struct Job {
    std::optional<AppContext> context;
  } job;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->context.emplace(build_app_context());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start the configuration thread: %s\n",
                 std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace tavelin::config

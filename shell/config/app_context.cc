#include "config/app_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/internal/panic.h"

namespace tavelin::config {

namespace internal {
// The icon's pixels, generated from config/icons/tavelin.png.
extern const uint8_t kDefaultWindowIconRgba[];
extern const uint32_t kDefaultWindowIconWidth;
extern const uint32_t kDefaultWindowIconHeight;
}  // namespace internal

namespace {

constexpr char kVersion[] = "2.33.1";
constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

bool ParseNumber(std::string_view text, uint64_t* out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0'))
    return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10)
      return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = value;
  return true;
}

bool ValidDotted(std::string_view text) {
  if (text.empty())
    return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot - start);
    if (part.empty())
      return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok)
        return false;
    }
    if (dot == std::string_view::npos)
      return true;
    start = dot + 1;
  }
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<SemVer> {
    if (error != nullptr)
      *error = std::string(why) + " in version \"" + std::string(text) + "\"";
    return std::nullopt;
  };
  SemVer version;
  std::string_view rest = text;
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = rest.substr(plus + 1);
    if (!ValidDotted(version.build))
      return fail("invalid build metadata");
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = rest.substr(dash + 1);
    if (!ValidDotted(version.pre_release))
      return fail("invalid pre-release");
    rest = rest.substr(0, dash);
  }
  uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos))
      return fail("expected MAJOR.MINOR.PATCH");
    if (!ParseNumber(rest.substr(0, dot), fields[i]))
      return fail("invalid number");
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return version;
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

/*
 * Reads the user's language from the environment and tracer state from /proc, and opens addresses
 * through GIO. Opening runs in stages: Open notes the caller's looper, IsOpenable filters the
 * address, Launch starts the handler on the worker looper or a new thread, and the result goes
 * back to the noted looper if there was one.
 */
#include "util/system/system.h"

#include <gio/gio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"

namespace util::system {
namespace {

constexpr char kDefaultLanguage[] = "en-US";

// False for empty text. The bytes go through unsigned char because the ctype functions do not
// accept negative values other than EOF.
bool AllOf(std::string_view s, int (*pred)(int)) {
  for (unsigned char c : s) {
    if (!pred(c))
      return false;
  }
  return !s.empty();
}

// A POSIX locale name, language[_territory][.codeset][@modifier], as a BCP 47
// tag; none when it names no language.
std::optional<std::string> LocaleToTag(std::string_view locale) {
  std::string_view modifier;
  // Parts are cut from the right: "sr_RS.UTF-8@latin" loses "@latin", then ".UTF-8", leaving "sr"
  // and "RS", and the result is "sr-Latn-RS".
  if (auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (auto dot = locale.find('.'); dot != std::string_view::npos)
    locale = locale.substr(0, dot);
  std::string_view language = locale;
  std::string_view territory;
  if (auto bar = locale.find('_'); bar != std::string_view::npos) {
    language = locale.substr(0, bar);
    territory = locale.substr(bar + 1);
  }
  // This also turns away "C" (one letter) and "POSIX" (five).
  if (language.size() < 2 || language.size() > 3 ||
      !AllOf(language, ::isalpha)) {
    return std::nullopt;
  }
  std::string tag;
  for (char c : language)
    tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The script goes in before the territory, the order BCP 47 requires; other modifiers, such as
  // "euro", are ignored.
  if (modifier == "latin")
    tag += "-Latn";
  else if (modifier == "cyrillic")
    tag += "-Cyrl";
  else if (modifier == "devanagari")
    tag += "-Deva";
  if ((territory.size() == 2 && AllOf(territory, ::isalpha)) ||
      (territory.size() == 3 && AllOf(territory, ::isdigit))) {
    tag += '-';
    for (char c : territory)
      tag += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else if (!territory.empty()) {
    return std::nullopt;
  }
  return tag;
}

bool Launch(const std::string& address) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    KLOG(3) << "open: no handler started: "
            << (error != nullptr ? error->message : "");
    if (error != nullptr)
      g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace

std::string GetSystemLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = ::getenv(name);
    if (value == nullptr || *value == '\0')
      continue;
    // The first variable that is set decides, as in the C library: a "C"
    // locale or a name it cannot load leaves the programs in English.
    return LocaleToTag(value).value_or(kDefaultLanguage);
  }
  return kDefaultLanguage;
}

bool IsDebuggerConnected() {
  std::ifstream status("/proc/self/status");
  std::string line;
  constexpr std::string_view kKey = "TracerPid:";
  while (std::getline(status, line)) {
    if (line.compare(0, kKey.size(), kKey) != 0)
      continue;
    // from_chars does not skip leading blanks, so they are passed over here. The kernel reports 0
    // when nothing traces the process.
    size_t i = kKey.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    long pid = 0;
    auto [end, ec] =
        std::from_chars(line.data() + i, line.data() + line.size(), pid);
    (void)end;
    return ec == std::errc() && pid != 0;
  }
  return false;
}

bool IsOpenable(const std::string& address) {
  // Refusing NUL as well means the c_str() calls below see the whole address.
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f)
      return false;
  }
  if (!g_uri_is_valid(address.c_str(), G_URI_FLAGS_NONE, nullptr))
    return false;
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr)
    return false;
  const std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool web = scheme == "http" || scheme == "https";
  // "mailto:" alone is 7 characters, so at least one more must follow.
  const bool ok = (web && host != nullptr && *host != '\0') ||
                  (scheme == "mailto" && address.size() > 7);
  g_uri_unref(uri);
  return ok;
}

void Open(const std::string& address, std::function<void(bool)> done) {
  // Taken here because `finish` may run on another thread, where CurrentLooper would not give the
  // caller's.
  auto reply_looper = base::threading::LooperThread::CurrentLooper();
  auto finish = [reply_looper, done = std::move(done)](bool ok) mutable {
    if (!done)
      return;
    if (reply_looper) {
      reply_looper->PostTask(FROM_HERE,
                             [done = std::move(done), ok] { done(ok); });
    } else {
      // For a refused address and a caller without a looper, this runs `done` before Open returns.
      done(ok);
    }
  };
  if (!IsOpenable(address)) {
    // The address is not logged: it may carry a user's data.
    KLOG(3) << "open: refused an address that is not http, https or mailto";
    finish(false);
    return;
  }
  auto work = [address, finish = std::move(finish)]() mutable {
    finish(Launch(address));
  };
  if (auto worker = base::threading::LooperThread::WorkerLooper()) {
    worker->PostTask(FROM_HERE, std::move(work));
  } else {
    // Nothing waits for this thread; the closure owns its copy of the address and the callback.
    std::thread(std::move(work)).detach();
  }
}

void Terminate(int exit_code) {
  ::_exit(exit_code);
}

}  // namespace util::system

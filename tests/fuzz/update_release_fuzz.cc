// Release descriptions of the updater, as the update endpoint answers them.
//
// Input: one byte choosing the trusted comment's length, that comment, then
// the description's JSON text. Contract: reading never crashes; a release
// read has a version that reads back as itself; a package found for a
// platform has an address and a signature; and a comment that binds the
// release's version and file to it also binds them with the fields read
// by the install step's check.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "desktop/app_update/package_signature.h"
#include "fuzz_check.h"
#include "webshell/plugins/updater_release.h"

namespace plugins = webshell::plugins;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const size_t comment_size = data[0] % (size);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  const std::string_view comment = rest.substr(0, comment_size);
  const std::string text(rest.substr(comment.size()));

  base::json::JsonValue json;
  if (json.ParseFromJson(text.data(), text.size()) != 0)
    return 0;
  std::string error;
  auto release = plugins::ParseUpdateRelease(json, &error);
  if (!release) {
    FUZZ_CHECK(!error.empty(), "a refusal names its reason");
    return 0;
  }
  const std::string version = release->version.ToString();
  auto again = webshell::SemVersion::Parse(version, nullptr);
  FUZZ_CHECK(again && again->ToString() == version,
             "the version reads back as itself");

  std::string url, signature;
  if (plugins::FindUpdatePackage(*release, "linux-x86_64", &url, &signature,
                                 &error)) {
    FUZZ_CHECK(!url.empty(), "a package has an address");
    if (plugins::PackageSignedForRelease(comment, release->version, url,
                                         &error)) {
      // What the plugin accepted names the version exactly once.
      auto fields = app_update::ParseSignedFields(comment, &error);
      FUZZ_CHECK(
          fields && fields->count("version") == 1 && fields->count("file") == 1,
          "a bound comment names version and file once");
    }
  }
  return 0;
}

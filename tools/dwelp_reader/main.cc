// dwelp_reader [--key-env VAR] FILE...
//
// Prints the text of .dwelp log files to standard output. The key of
// encrypted files is read from the environment variable VAR, never from the
// command line, where every user could read it in the process list.
//
// Exit status: 0 when every file was read whole, 1 when a file is damaged or
// does not decrypt (its text up to the damage is still printed), 2 on a usage
// error or an unreadable file.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/dwelp_format.h"

namespace {

namespace dwelp = base::log::dwelp;

int Usage() {
  std::fprintf(stderr, "usage: dwelp_reader [--key-env VAR] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<dwelp::Key> key;
  std::vector<const char*> files;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (options_done) {
      files.push_back(argv[i]);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--key-env") {
      if (i + 1 >= argc)
        return Usage();
      const char* name = argv[++i];
      const char* value = std::getenv(name);
      if (!value || !*value) {
        std::fprintf(
            stderr, "dwelp_reader: environment variable %s is not set\n", name);
        return 2;
      }
      key = dwelp::DeriveKey(value);
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage();
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.empty())
    return Usage();

  int status = 0;
  for (const char* file : files) {
    const dwelp::ReadResult result =
        dwelp::ReadFile(file, key ? &*key : nullptr, [](std::string_view text) {
          std::fwrite(text.data(), 1, text.size(), stdout);
        });
    std::fflush(stdout);
    if (result.ok())
      continue;
    std::fprintf(stderr, "dwelp_reader: %s: %s\n", file,
                 result.message.c_str());
    if (result.status == dwelp::ReadStatus::kNeedKey)
      std::fprintf(stderr, "dwelp_reader: pass the key with --key-env VAR\n");
    const int code = result.status == dwelp::ReadStatus::kOpenFailed ? 2 : 1;
    if (code > status)
      status = code;
  }
  return status;
}

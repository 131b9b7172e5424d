// Key pairs and signatures made with the minisign tool, for tests only.
#pragma once

#include <glib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace util::crypto::test {

// Runs a program found on PATH with an argument vector; true when it
// exited with 0.
inline bool RunProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  gint status = -1;
  GError* error = nullptr;
  const gboolean spawned =
      g_spawn_sync(nullptr, argv.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                            G_SPAWN_STDOUT_TO_DEV_NULL |
                                            G_SPAWN_STDERR_TO_DEV_NULL),
                   nullptr, nullptr, nullptr, nullptr, &status, &error);
  if (!spawned) {
    g_clear_error(&error);
    return false;
  }
  return g_spawn_check_wait_status(status, nullptr);
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A key pair without a password in `dir`: <name>.pub and <name>.key.
struct MinisignKeyPair {
  std::string public_file;
  std::string secret_file;

  static MinisignKeyPair Make(const std::string& dir, const std::string& name) {
    MinisignKeyPair pair{dir + "/" + name + ".pub", dir + "/" + name + ".key"};
    if (!RunProgram({"minisign", "-G", "-W", "-p", pair.public_file, "-s",
                     pair.secret_file}))
      pair = {};
    return pair;
  }
  bool ok() const { return !public_file.empty(); }
  std::string PublicText() const { return ReadWholeFile(public_file); }

  // Signs `file` into `file`.minisig (or `sig`); the text of the signature
  // file, empty on failure.
  std::string Sign(const std::string& file,
                   bool legacy = false,
                   const std::string& trusted_comment = "release",
                   std::string sig = "") const {
    if (sig.empty())
      sig = file + ".minisig";
    std::vector<std::string> args = {
        "minisign", "-S", "-s", secret_file, "-m",
        file,       "-x", sig,  "-t",        trusted_comment};
    if (legacy)
      args.push_back("-l");
    if (!RunProgram(args))
      return {};
    return ReadWholeFile(sig);
  }

  // The tool's own verdict on `sig` as a signature of `file` by this key.
  // `prehashed_only` adds -H, which refuses a signature over the data
  // itself, the rule this code keeps.
  bool ToolVerifies(const std::string& file,
                    const std::string& sig,
                    bool prehashed_only = true) const {
    std::vector<std::string> args = {"minisign", "-V", "-q", "-p", public_file,
                                     "-m",       file, "-x", sig};
    if (prehashed_only)
      args.push_back("-H");
    return RunProgram(args);
  }
};

}  // namespace util::crypto::test

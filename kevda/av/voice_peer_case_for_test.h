// Tests only: the test voice service (tests/peers/voice) for one case, with
// every server environment of the deployment's settings leading to it until
// the case ends.
//
// Every environment and both endpoints of each lead to the service, so that
// whichever pair a join picks (the environment of the start-up and the
// remote switch are not the test's) reaches it. "voice.test" has no DNS
// answer: the address list is the way in, while the certificate is still
// checked for the host name. The certificate is the process's
// (VoicePeer::TrustedCertificates, made once per suite).
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"
#include "util/scoped_env_for_test.h"

namespace kevda::av::test {

// A deployment's settings document whose voice endpoints are the service on
// `port`.
inline std::string VoiceNetSettingsFor(int port) {
  const std::string url =
      "\"https://voice.test:" + std::to_string(port) + "/v1/channel\"";
  const std::string voice = R"({"url": )" + url +
                            R"(, "anycast": ["127.0.0.1"], "access_url": )" +
                            url + R"(, "access_anycast": ["127.0.0.1"]})";
  std::string environments;
  for (const char* name : {"production", "test", "pre_release"}) {
    if (!environments.empty())
      environments += ", ";
    environments += std::string("\"") + name +
                    R"(": {"api": "127.0.0.1:9", "web": "127.0.0.1:9",
      "long_connection": "127.0.0.1:9", "quic": "127.0.0.1:9",
      "backend": "127.0.0.1", "voice": )" +
                    voice + "}";
  }
  return R"({"environments": {)" + environments +
         R"(}, "anycast": {"long_connection": [], "quic": [], "api": []}})";
}

class VoicePeerCase {
 public:
  // Starts the service in a folder of its own with the certificates of
  // `certs` and `extra_args`, and points the settings at it; started() says
  // whether both worked.
  explicit VoicePeerCase(const util::file::TempDirForTest& certs,
                         const std::vector<std::string>& extra_args = {}) {
    // The service reads its certificate from the folder it records into.
    for (const char* file : {"voice_cert.pem", "voice_key.pem"}) {
      std::filesystem::copy_file(
          certs.Path(file), dir_.Path(file),
          std::filesystem::copy_options::overwrite_existing);
    }
    peer_ =
        std::make_unique<::test::VoicePeer>(dir_.path(), "voice", extra_args);
    if (peer_->port() <= 0)
      return;
    const std::string settings_path = dir_.Path("net_settings.json");
    std::ofstream(settings_path) << VoiceNetSettingsFor(peer_->port());
    util::ScopedEnvForTest env("TAVELIN_NET_SETTINGS", settings_path);
    const utils::NetSettings settings = utils::ReadNetSettings();
    // A refused file would leave the embedded endpoints in place.
    if (settings.voice.production.access_anycast !=
        std::vector<std::string>{"127.0.0.1"}) {
      return;
    }
    utils::SetNetSettingsForTest(settings);
    started_ = true;
  }
  ~VoicePeerCase() { utils::SetNetSettingsForTest(saved_); }
  VoicePeerCase(const VoicePeerCase&) = delete;
  VoicePeerCase& operator=(const VoicePeerCase&) = delete;

  bool started() const { return started_; }
  ::test::VoicePeer& peer() { return *peer_; }
  // The service's folder (its record, voice.jsonl).
  const util::file::TempDirForTest& dir() const { return dir_; }

 private:
  const utils::NetSettings saved_ = utils::GetNetSettings();
  util::file::TempDirForTest dir_;
  std::unique_ptr<::test::VoicePeer> peer_;
  bool started_ = false;
};

}  // namespace kevda::av::test

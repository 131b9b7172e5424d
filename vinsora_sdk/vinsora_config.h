// The analytics client's settings. The client's start keeps one copy for the
// whole process (VinsoraClient::config()) before any of its threads run; it
// is only read afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace vinsora {

inline constexpr int kDefaultCollectorPort = 8081;

struct VinsoraConfig {
  // Default app key: a report without one is sent under it; it also names
  // the event queue's database file.
  std::string app_key;
  // 1: the TCP uploader; any other value: the HTTP uploader, which sends
  // nothing.
  int32_t upload_channel = 0;
  // Folder of the event queue's database.
  std::string data_dir;
  bool use_database = false;
  // How long stopping the transport waits for its thread to drain.
  int32_t stop_wait_ms = 0;

  // Where the events go, from the network settings ("analytics"): the
  // collection server's host and port and its RSA public key (PEM
  // SubjectPublicKeyInfo). Without a host or key nothing is sent.
  std::string server_host;
  int32_t server_port = kDefaultCollectorPort;
  std::string server_public_key;
  // The application's log folder, where the client's own log would be
  // written while it is on.
  std::string log_dir;
};

}  // namespace vinsora

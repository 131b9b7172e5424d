// Tests only: the API peer on 127.0.0.1, and the API base pointed at it
// before the runtime starts (the runtime takes its hosts when it starts).
#pragma once

#include <string>

#include "kevda/utils/net_settings.h"
#include "tests/peers/api/api_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace tv::test {

struct PeerAsApiBase {
  PeerAsApiBase() : peer(dir.Path("")) {
    kevda::utils::NetSettings net;
    net.production = {"a.test:" + std::to_string(peer.port()), "web.test",
                      "lc.test", "q.test", ""};
    kevda::utils::SetNetSettingsForTest(net);
  }
  ~PeerAsApiBase() {
    kevda::utils::SetNetSettingsForTest(kevda::utils::NetSettings());
  }
  kevda::test::ScopedTestHosts hosts;
  util::file::TempDirForTest dir;
  kevda::test::ApiPeer peer;
};

}  // namespace tv::test

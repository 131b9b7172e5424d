// Tests and benchmarks only: the updater peer (updater_peer.py) as a child
// process over HTTPS on 127.0.0.1, with a test CA the process trusts, and
// its per-file controls: a status answer, a held answer, broken transfers.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"

namespace updater_peer {

// The updater peer over HTTPS, serving the files of its root folder.
class UpdaterPeer : public base::net::test::TestPeer {
 public:
  explicit UpdaterPeer(const std::string& root)
      : TestPeer("tests/peers/updater/updater_peer.py", Prepare(root)),
        root_(root) {}

  bool trusted() const { return trusted_; }
  const std::string& root() const { return root_; }
  // The CA that signed the peer's certificate, for other clients.
  std::string CaFile() const { return root_ + ".certs/updater_ca.pem"; }
  std::string FileUrl(const std::string& name) const {
    return Url("/" + name, "127.0.0.1", /*https=*/true);
  }
  void Serve(const std::string& name, const std::string& content) const {
    Write(name, content);
  }
  // Answers of `name` wait until Release.
  void Hold(const std::string& name) const { Write(name + ".hold", ""); }
  // Waits until a request of held `name` has reached the peer; false after
  // 20 seconds. The peer is another process: polled, 5 ms apart.
  bool WaitHeld(const std::string& name) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(root_ + "/" + name + ".waiting")) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void Remove(const std::string& name) const {
    std::filesystem::remove(root_ + "/" + name);
  }
  // Lets the held answers of `name` go; a later hold of it waits anew.
  void Release(const std::string& name) const {
    std::filesystem::remove(root_ + "/" + name + ".hold");
    std::filesystem::remove(root_ + "/" + name + ".waiting");
  }
  // The next `n` transfers of `name` break: before any answer, or after the
  // headers and `after` bytes.
  void Drop(const std::string& name, int n, int after = -1) const {
    Write(name + ".drop",
          std::to_string(n) + (after >= 0 ? " " + std::to_string(after) : ""));
  }
  int DropsLeft(const std::string& name) const {
    std::ifstream in(root_ + "/" + name + ".drop");
    int left = -1;
    in >> left;
    return left;
  }

 private:
  void Write(const std::string& name, const std::string& content) const {
    const std::string path = root_ + "/" + name;
    std::ofstream(path + ".new", std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(path + ".new", path);
  }
  // The certificates sit beside the served folder, not in it.
  static std::vector<std::string> Prepare(const std::string& root) {
    const std::string certs = root + ".certs";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(certs);
    const bool made =
        base::net::test::MakeTestCertificates(certs, "updater", "127.0.0.1");
    trusted_ = made && base::net::AddTrustedCaFile(certs + "/updater_ca.pem");
    return {"--root", root,
            "--cert", certs + "/updater_cert.pem",
            "--key",  certs + "/updater_key.pem"};
  }

  static inline bool trusted_ = false;
  std::string root_;
};

}  // namespace updater_peer

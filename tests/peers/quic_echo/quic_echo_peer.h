// A QUIC server on 127.0.0.1 for the tests of the QUIC client: it serves the
// ALPN and certificate the test gives and behaves as the test asks (echo
// the bytes of every stream, or misbehave in one of the ways a client must
// survive). It runs on a thread of its own from construction to destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace test {

class QuicEchoPeer {
 public:
  enum class Behaviour {
    // Every byte of a client stream comes back on it; its end ends the echo.
    kEcho,
    // Once the handshake is done, the connection is closed with application
    // error 0x10 and the reason "test close".
    kCloseAfterHandshake,
    // Bytes that are not a valid HTTP/3 response (a DATA frame before any
    // HEADERS) answer the first bytes of a client stream.
    kNotHttp3,
    // The first bytes of a client stream are answered by a reset of that
    // stream (application error 0x10c).
    kResetStream,
    // A conforming HTTP/3 server (ALPN "h3"): a request that breaks the
    // rules of HTTP/3 messages (upper-case or connection-specific field
    // names, no ":scheme", no ":authority") is refused with a stream reset;
    // a valid one is answered 200 with a body that lists the request's field
    // names in the order received, one per line; a path that starts with
    // "/interim" gets a 103 response with a "link" field first.
    kHttp3,
    // Each client stream is piped both ways to a new TCP connection to
    // 127.0.0.1:relay_port, so a TCP server serves QUIC clients too. The
    // stream's end half-closes the TCP connection; the TCP side's end
    // closes the QUIC connection (application error 0x10).
    kRelay,
  };

  struct Options {
    std::string alpn;
    std::string cert_file;  // PEM certificate chain
    std::string key_file;   // PEM private key
    Behaviour behaviour = Behaviour::kEcho;
    int relay_port = 0;  // kRelay only
  };

  explicit QuicEchoPeer(Options options);
  ~QuicEchoPeer();
  QuicEchoPeer(const QuicEchoPeer&) = delete;
  QuicEchoPeer& operator=(const QuicEchoPeer&) = delete;

  // The UDP port, 0 when the peer could not start.
  int port() const;
  // Connections whose handshake completed so far.
  int handshakes() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test

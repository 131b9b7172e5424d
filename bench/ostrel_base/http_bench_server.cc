// The HTTP/1.1 server of http_bench, in a process of its own so that its work
// is neither timed nor counted in the client's CPU time:
//
//   http_bench_server CERT_PEM KEY_PEM
//
// listens on 127.0.0.1 on two free ports, plain and TLS (the given
// certificate and key, the TLS library's default versions and ciphers),
// writes "PLAIN_PORT TLS_PORT\n" to its standard output and serves until
// its standard input closes or it is told to end (SIGTERM). "GET /N" answers
// N bytes; connections are kept alive while the client asks for it. One
// thread per connection with blocking I/O: the benchmark holds at most a few
// dozen connections, and prebuilt answers keep the server's share of each
// exchange small.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// No answer larger than this, so that a stray request cannot exhaust memory.
constexpr size_t kMaxBody = size_t{64} << 20;

// The whole answer (status line, fields, body) for `size` body bytes, made
// once per size and shared by every connection.
std::shared_ptr<const std::string> Answer(size_t size, bool close) {
  static std::mutex mutex;
  static auto* answers =
      new std::map<std::pair<size_t, bool>, std::shared_ptr<const std::string>>;
  std::lock_guard<std::mutex> lock(mutex);
  auto& answer = (*answers)[{size, close}];
  if (!answer) {
    std::string text =
        "HTTP/1.1 200 OK\r\nContent-Type: "
        "application/octet-stream\r\nContent-Length: " +
        std::to_string(size) + "\r\n";
    if (close)
      text += "Connection: close\r\n";
    text += "\r\n";
    text.append(size, 'x');
    answer = std::make_shared<const std::string>(std::move(text));
  }
  return answer;
}

const std::string& NotFound(bool close) {
  static const std::string keep =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  static const std::string closing =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n";
  return close ? closing : keep;
}

// Serves requests on `stream` until the client closes it or asks to.
template <typename Stream>
void Serve(Stream& stream) {
  boost::beast::flat_buffer buffer;
  // The answer last sent: a keep-alive sequence asks for one size again and
  // again, so the shared map's lock is taken once per connection.
  std::shared_ptr<const std::string> last;
  size_t last_size = 0;
  for (;;) {
    http::request<http::empty_body> request;
    boost::system::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec)
      return;
    const bool close = !request.keep_alive();
    const std::string_view target = request.target();
    size_t size = 0;
    const char* first = target.data() + 1;
    const char* end = target.data() + target.size();
    const bool known = target.size() > 1 && target[0] == '/' &&
                       std::from_chars(first, end, size).ptr == end &&
                       size <= kMaxBody;
    if (!known) {
      asio::write(stream, asio::buffer(NotFound(close)), ec);
    } else {
      if (!last || last_size != size || close) {
        last = Answer(size, close);
        last_size = size;
      }
      asio::write(stream, asio::buffer(*last), ec);
    }
    if (ec || close)
      return;
  }
}

void ServePlain(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  Serve(socket);
}

void ServeTls(tcp::socket socket, ssl::context& context) {
  socket.set_option(tcp::no_delay(true));
  ssl::stream<tcp::socket> stream(std::move(socket), context);
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (ec)
    return;
  Serve(stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CERT_PEM KEY_PEM\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  ssl::context context(ssl::context::tls_server);
  context.set_options(ssl::context::default_workarounds);
  boost::system::error_code ec;
  context.use_certificate_chain_file(argv[1], ec);
  if (!ec)
    context.use_private_key_file(argv[2], ssl::context::pem, ec);
  if (ec) {
    std::fprintf(stderr, "certificate or key not usable: %s\n",
                 ec.message().c_str());
    return 1;
  }

  asio::io_context io;
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  tcp::acceptor plain(io, loopback);
  tcp::acceptor tls(io, loopback);
  std::printf("%u %u\n", plain.local_endpoint().port(),
              tls.local_endpoint().port());
  std::fflush(stdout);

  std::thread([&plain, &io] {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code accept_ec;
      plain.accept(socket, accept_ec);
      if (accept_ec)
        return;
      std::thread(ServePlain, std::move(socket)).detach();
    }
  }).detach();
  std::thread([&tls, &io, &context] {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code accept_ec;
      tls.accept(socket, accept_ec);
      if (accept_ec)
        return;
      std::thread(ServeTls, std::move(socket), std::ref(context)).detach();
    }
  }).detach();

  // The benchmark holds the other end of standard input: when it ends, for
  // whatever reason, so does the server.
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

#include "base/net/internal/tcp_connection.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/log/log_writer.h"
#include "base/net/internal/net_threads.h"
#include "base/net/internal/tls_context.h"
#include "base/net/sock_addr.h"
#include "base/threading/looper.h"
#include "base/threading/looper_internal.h"

namespace base::net::internal {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ByteBuffer = std::shared_ptr<std::vector<uint8_t>>;

// Received bytes the looper has not consumed yet; above this the socket is
// not read until the looper catches up, so a slow consumer bounds memory.
constexpr size_t kMaxUnconsumedBytes = 1 << 20;
constexpr size_t kReadChunk = 16 * 1024;
// Large bodies go out in slices, each reported by OnDataSent, so that the
// owner sees progress (and keeps its time-outs quiet) during a long upload.
constexpr size_t kWriteSlice = 256 * 1024;

int32_t DetailOf(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category())
    return ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  return ec.value();
}

// Over TLS only the peer's close_notify (reported as eof) is orderly: a bare
// TCP close without it may be a cut made by someone on the path, and a body
// without a length would end there looking complete.
bool IsOrderlyClose(const boost::system::error_code& ec) {
  return ec == asio::error::eof;
}

std::string NameText(X509_NAME* name) {
  if (!name)
    return std::string();
  char buffer[512] = {};
  X509_NAME_oneline(name, buffer, sizeof(buffer));
  return buffer;
}

class TcpNetConnection final
    : public NetConnection,
      public std::enable_shared_from_this<TcpNetConnection> {
 public:
  TcpNetConnection(std::shared_ptr<NetConnectionProperties> properties,
                   std::weak_ptr<Delegate> delegate)
      : properties_(std::move(properties)), delegate_(std::move(delegate)) {}

  ~TcpNetConnection() override {
    if (io_)
      io_->Close();
  }

  void Connect(void* address) override {
    std::shared_ptr<IPSockAddr> copy = CreateIPSockAddr(address);
    std::shared_ptr<threading::Looper> looper =
        threading::LooperThread::CurrentLooper();
    if (state_ != State::kIdle || !copy || !looper) {
      KLOG(1) << "connect refused, conn_id = " << id_
              << (looper ? "" : ", no looper");
      return;
    }
    state_ = State::kConnecting;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), copy->address(), copy->length);
    endpoint.resize(copy->length);
    const bool on_looper = properties_ && properties_->serve_on_looper;
    std::shared_ptr<threading::Looper> server =
        on_looper ? looper : PoolLooper();
    io_ = std::make_shared<Io>(weak_from_this(), looper, server,
                               threading::internal::IoContextOf(*server),
                               on_looper,
                               properties_ && properties_->auto_handshake);
    if (io_->PostToSocket([io = io_, endpoint] { io->Connect(endpoint); }))
      return;
    // The socket's looper stops (the net threads or this looper itself): the
    // attempt fails, told from a task so that the caller is not re-entered.
    KLOG(1) << "connect on a stopping looper, conn_id = " << id_;
    looper->PostTask(FROM_HERE, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        Report report(Event::kFailed);
        report.code = kConnectionFailed;
        report.detail = ECANCELED;
        self->OnReport(std::move(report));
      }
    });
  }

  void Send(ByteBuffer data) override {
    if (!data || data->empty())
      return;
    if (state_ == State::kIdle || state_ == State::kClosed || !io_) {
      KLOG(3) << "send on a connection that is not open, conn_id = " << id_;
      return;
    }
    // On the socket's own thread the bytes go out now; asio reports the
    // write later in any case, so nothing is called back from here.
    if (io_->OnSocketThread()) {
      io_->Write(std::move(data));
      return;
    }
    io_->PostToSocket([io = io_, data = std::move(data)]() mutable {
      io->Write(std::move(data));
    });
  }

  void Disconnect() override {
    if (state_ == State::kClosed)
      return;
    const bool was_open = state_ != State::kIdle;
    state_ = State::kClosed;
    if (io_)
      io_->Close();
    if (was_open)
      NotifyDisconnected(kConnectionOk, 0);
  }

  void SetConnectionId(const std::string& id) override { id_ = id; }

  void SetReceivePaused(bool paused) override {
    if (!io_)
      return;
    io_->held.store(paused);
    if (paused)
      return;
    if (io_->OnSocketThread()) {
      io_->Read();
      return;
    }
    io_->PostToSocket([io = io_] { io->Read(); });
  }

  void TlsHandshake() override {
    if (state_ != State::kConnected || !io_ || !io_->tls_wanted) {
      KLOG(1) << "TLS handshake not possible now, conn_id = " << id_;
      return;
    }
    state_ = State::kHandshaking;
    std::string host = properties_ ? properties_->host : std::string();
    io_->PostToSocket(
        [io = io_, host = std::move(host)] { io->Handshake(host); });
  }

 private:
  enum class State {
    kIdle,
    kConnecting,
    kConnected,
    kHandshaking,
    kReady,
    kClosed
  };

  // What the socket thread reports; handled on the looper.
  enum class Event {
    kConnected,
    kHandshaked,
    kData,
    kSent,
    kVerifyFailed,
    kFailed
  };
  struct Report {
    explicit Report(Event event_in) : event(event_in) {}
    Event event;
    int32_t code = 0;
    int32_t detail = 0;
    std::vector<char> data;
    size_t size = 0;
    std::string subject;
    std::string issuer;
    std::tm not_after{};
  };

  // The socket and everything touched on the socket thread.
  struct Io : std::enable_shared_from_this<Io> {
    Io(std::weak_ptr<TcpNetConnection> owner_in,
       const std::shared_ptr<threading::Looper>& looper_in,
       const std::shared_ptr<threading::Looper>& server_in,
       asio::io_context& context,
       bool on_looper_in,
       bool tls_wanted_in)
        : socket(context),
          owner(std::move(owner_in)),
          looper(looper_in),
          server(server_in),
          on_looper(on_looper_in),
          tls_wanted(tls_wanted_in) {}

    // The connection's looper runs here: always when the socket is served
    // on that looper's own io_context.
    bool OnLooper() const {
      if (on_looper)
        return true;
      std::shared_ptr<threading::Looper> strong = looper.lock();
      return strong && strong->IsCurrent();
    }

    // Reports go straight to the connection when its looper is the socket's
    // thread (the HTTP pool's connections), and as a task otherwise. Only
    // completion handlers report, so the connection is never re-entered from
    // one of its own calls.
    void Post(Report report) {
      if (OnLooper()) {
        if (auto connection = owner.lock())
          connection->OnReport(std::move(report));
        return;
      }
      std::shared_ptr<threading::Looper> strong = looper.lock();
      if (!strong)
        return;  // nobody is left to hear it
      strong->PostTask(FROM_HERE,
                       [owner = owner, report = std::move(report)]() mutable {
                         if (auto connection = owner.lock())
                           connection->OnReport(std::move(report));
                       });
    }

    // Work for the socket's thread. A looper that has stopped destroys it at
    // once: left in the queue of an io_context nothing runs, it would hold
    // this object (and its socket) for as long as that looper's state.
    bool PostToSocket(OnceClosure work) {
      std::shared_ptr<threading::Looper> strong = server.lock();
      return strong && threading::internal::PostToIo(*strong, std::move(work));
    }

    bool OnSocketThread() {
      auto& context =
          static_cast<asio::io_context&>(socket.get_executor().context());
      return context.get_executor().running_in_this_thread();
    }

    void Fail(int32_t code, int32_t detail) {
      if (failed || closed)
        return;
      failed = true;
      Report report(Event::kFailed);
      report.code = code;
      report.detail = detail;
      Post(std::move(report));
      CloseSocket();
    }

    void Connect(const tcp::endpoint& endpoint) {
      if (closed)
        return;
      socket.async_connect(endpoint, [self = shared_from_this()](
                                         const boost::system::error_code& ec) {
        if (self->closed)
          return;
        if (ec) {
          self->Fail(kConnectionFailed, DetailOf(ec));
          return;
        }
        boost::system::error_code ignored;
        self->socket.set_option(tcp::no_delay(true), ignored);
        self->Post(Report(Event::kConnected));
        if (!self->tls_wanted) {
          self->io_ready = true;
          self->Read();
          self->WriteNext();
        }
      });
    }

    void Handshake(const std::string& host) {
      if (closed)
        return;
      tls = std::make_unique<ssl::stream<tcp::socket&>>(socket,
                                                        ClientTlsContext());
      SSL* handle = tls->native_handle();
      boost::system::error_code ec;
      asio::ip::make_address(host, ec);
      if (ec) {
        SSL_set_tlsext_host_name(handle, host.c_str());
        SSL_set1_host(handle, host.c_str());
        // No wildcard in the middle of a name, no partial labels.
        SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str());
      }
      tls->set_verify_callback([weak = weak_from_this()](
                                   bool preverified, ssl::verify_context& ctx) {
        if (!preverified) {
          if (auto self = weak.lock())
            self->RecordVerifyFailure(ctx.native_handle());
        }
        return preverified;
      });
      tls->async_handshake(
          ssl::stream_base::client,
          [self = shared_from_this()](const boost::system::error_code& ec) {
            if (self->closed)
              return;
            if (ec) {
              if (self->verify_failure) {
                const int32_t code = self->verify_failure->code;
                self->Post(std::move(*self->verify_failure));
                self->verify_failure.reset();
                self->Fail(kConnectionSslVerifyFailed, code);
              } else {
                self->Fail(kConnectionSslHandshakeFailed, DetailOf(ec));
              }
              return;
            }
            self->Post(Report(Event::kHandshaked));
            self->io_ready = true;
            self->Read();
            self->WriteNext();
          });
    }

    void RecordVerifyFailure(X509_STORE_CTX* store) {
      if (verify_failure)
        return;
      Report report(Event::kVerifyFailed);
      report.code = X509_STORE_CTX_get_error(store);
      if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
        report.subject = NameText(X509_get_subject_name(cert));
        report.issuer = NameText(X509_get_issuer_name(cert));
        if (const ASN1_TIME* time = X509_get0_notAfter(cert))
          ASN1_TIME_to_tm(time, &report.not_after);
      }
      verify_failure = std::move(report);
    }

    void Read() {
      if (closed || reading || failed || held.load())
        return;
      if (unconsumed.load() > kMaxUnconsumedBytes) {
        paused.store(true);
        // The looper may have consumed everything between the test and the
        // flag; look again so the read does not stall.
        if (unconsumed.load() > kMaxUnconsumedBytes || !paused.exchange(false))
          return;
      }
      reading = true;
      auto handler = [self = shared_from_this()](
                         const boost::system::error_code& ec, size_t n) {
        self->reading = false;
        if (self->closed)
          return;
        if (ec) {
          // After a failed write this read tells how the peer ended; the
          // write's error stands when the read has none of its own.
          int32_t detail = IsOrderlyClose(ec) ? 0 : DetailOf(ec);
          if (detail == 0 && self->write_error != 0)
            detail = self->write_error;
          self->Fail(kConnectionBroken, detail);
          return;
        }
        if (self->OnLooper()) {
          // Read on the connection's own looper: handed over in place, so
          // nothing waits unconsumed.
          if (auto connection = self->owner.lock())
            connection->OnData(self->buffer.data(), n);
          self->Read();
          return;
        }
        Report report(Event::kData);
        report.data.assign(self->buffer.data(), self->buffer.data() + n);
        self->unconsumed.fetch_add(n);
        self->Post(std::move(report));
        self->Read();
      };
      if (tls)
        tls->async_read_some(asio::buffer(buffer), std::move(handler));
      else
        socket.async_read_some(asio::buffer(buffer), std::move(handler));
    }

    void Write(ByteBuffer data) {
      if (closed || failed || write_error != 0)
        return;
      writes.push_back(std::move(data));
      WriteNext();
    }

    void WriteNext() {
      if (writing || !io_ready || closed || failed || writes.empty())
        return;
      writing = true;
      ByteBuffer data = writes.front();
      const size_t slice = std::min(kWriteSlice, data->size() - write_offset);
      auto handler = [self = shared_from_this(), data](
                         const boost::system::error_code& ec, size_t n) {
        self->writing = false;
        if (self->closed)
          return;
        if (ec) {
          // A server may answer before it has read the whole request and
          // then close (a body past its bound): the write fails, while its
          // answer waits to be read. The read under way takes it in and
          // ends the connection when it meets the close.
          self->writes.clear();
          self->write_offset = 0;
          self->write_error = DetailOf(ec);
          if (!self->reading)
            self->Fail(kConnectionBroken, self->write_error);
          return;
        }
        self->write_offset += n;
        if (self->write_offset >= data->size()) {
          self->writes.pop_front();
          self->write_offset = 0;
        }
        Report report(Event::kSent);
        report.size = n;
        self->Post(std::move(report));
        self->WriteNext();
      };
      const auto buffer = asio::buffer(data->data() + write_offset, slice);
      if (tls)
        asio::async_write(*tls, buffer, std::move(handler));
      else
        asio::async_write(socket, buffer, std::move(handler));
    }

    void CloseSocket() {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }

    // Any thread: stops everything; the socket closes on its thread.
    void Close() {
      // Refused by a stopped looper: nothing runs the socket any more, and it
      // closes with this object.
      PostToSocket([self = shared_from_this()] {
        if (self->closed)
          return;
        self->closed = true;
        self->writes.clear();
        self->write_offset = 0;
        self->CloseSocket();
      });
    }

    tcp::socket socket;
    std::unique_ptr<ssl::stream<tcp::socket&>> tls;
    const std::weak_ptr<TcpNetConnection> owner;
    // Weak: an idle connection of the pool must not keep its looper (and
    // so its thread) alive; the pool closes it when that looper stops.
    const std::weak_ptr<threading::Looper> looper;
    // The looper whose io_context serves the socket: `looper` itself or one
    // of the net threads. Weak for the same reason.
    const std::weak_ptr<threading::Looper> server;
    // The socket is served on the looper's io_context.
    const bool on_looper;
    const bool tls_wanted;
    bool closed = false;
    bool failed = false;
    bool io_ready = false;
    bool reading = false;
    bool writing = false;
    // The system error of a failed write; nothing is written after it.
    int32_t write_error = 0;
    std::deque<ByteBuffer> writes;
    size_t write_offset = 0;  // of writes.front()
    std::array<char, kReadChunk> buffer;
    std::optional<Report> verify_failure;
    std::atomic<size_t> unconsumed{0};
    std::atomic<bool> paused{false};
    // The owner asked for no more bytes for now (SetReceivePaused).
    std::atomic<bool> held{false};
  };

  void OnReport(Report report) {
    if (report.event == Event::kData) {
      // Counted as consumed even when dropped, so reading never stalls.
      const size_t n = report.data.size();
      const size_t before = io_->unconsumed.fetch_sub(n);
      if (before - n <= kMaxUnconsumedBytes && io_->paused.exchange(false))
        io_->PostToSocket([io = io_] { io->Read(); });
    }
    if (state_ == State::kClosed)
      return;
    std::shared_ptr<Delegate> delegate = delegate_.lock();
    switch (report.event) {
      case Event::kConnected:
        state_ = State::kConnected;
        if (!io_->tls_wanted)
          state_ = State::kReady;
        if (delegate)
          delegate->OnConnected();
        break;
      case Event::kHandshaked:
        state_ = State::kReady;
        if (delegate)
          delegate->OnTlsHandshaked();
        break;
      case Event::kData:
        if (delegate)
          delegate->OnDataReceived(report.data.data(),
                                   static_cast<int32_t>(report.data.size()));
        break;
      case Event::kSent:
        if (delegate)
          delegate->OnDataSent(report.size);
        break;
      case Event::kVerifyFailed:
        KLOG(3) << "certificate refused, conn_id = " << id_
                << " host = " << (properties_ ? properties_->host : "")
                << " error = " << report.code << " ("
                << X509_verify_cert_error_string(report.code)
                << ") subject = " << report.subject;
        if (delegate)
          delegate->HandleSSLVerify(report.code, report.subject, report.issuer,
                                    report.not_after);
        break;
      case Event::kFailed:
        state_ = State::kClosed;
        NotifyDisconnected(report.code, report.detail);
        break;
    }
  }

  void OnData(const char* data, size_t length) {
    if (state_ == State::kClosed)
      return;
    if (std::shared_ptr<Delegate> delegate = delegate_.lock())
      delegate->OnDataReceived(data, static_cast<int32_t>(length));
  }

  void NotifyDisconnected(int32_t code, int32_t detail) {
    if (std::shared_ptr<Delegate> delegate = delegate_.lock())
      delegate->OnDisconnected(code, detail);
  }

  std::shared_ptr<NetConnectionProperties> properties_;
  std::weak_ptr<Delegate> delegate_;
  std::shared_ptr<Io> io_;
  State state_ = State::kIdle;
  std::string id_;
};

class DefaultConnectionBuilder final : public ConnectionBuilder {
 public:
  std::shared_ptr<NetConnection> CreateConnection(
      std::shared_ptr<NetConnectionProperties> properties,
      std::weak_ptr<NetConnection::Delegate> delegate) override {
    return CreateTcpNetConnection(std::move(properties), std::move(delegate));
  }
};

}  // namespace

std::shared_ptr<NetConnection> CreateTcpNetConnection(
    std::shared_ptr<NetConnectionProperties> properties,
    std::weak_ptr<NetConnection::Delegate> delegate) {
  return std::make_shared<TcpNetConnection>(std::move(properties),
                                            std::move(delegate));
}

}  // namespace base::net::internal

namespace base::net {

std::shared_ptr<ConnectionBuilder> GetDefaultConnectionBuilder() {
  static auto* builder = new std::shared_ptr<ConnectionBuilder>(
      std::make_shared<internal::DefaultConnectionBuilder>());
  return *builder;
}

}  // namespace base::net

/*
 * Splits a connection into a handle that callers use from any thread and a driver that works on
 * the looper, joined by a shared Link. Calls on the handle change the atomic state at once and
 * post the actual work to the looper, where the driver reports back through Notify, which runs the
 * delegate under the Link's mutex. Posted tasks hold the driver, not the handle, so a dropped
 * connection can still close. The handle owns the driver and both own the Link, which refers back
 * to the handle weakly so that no cycle keeps them alive.
 */
#include "base/net/connection.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/internal/connection_driver.h"
#include "base/threading/looper.h"

namespace base::net {
namespace {

class ConnectionImpl;

// What the driver (on the looper) and the handle (anywhere) share.
struct Link {
  // Connect succeeds from kNew alone, so a closed connection cannot be started again. Send takes
  // bytes in the two middle states.
  enum class State { kNew, kConnecting, kConnected, kClosed };

  // Held around every delegate call and by Release, so that Release returns
  // only once no call is running.
  std::recursive_mutex delegate_mutex;
  ConnectionDelegate* delegate = nullptr;  // null once released
  std::atomic<State> state{State::kNew};
  std::weak_ptr<ConnectionImpl> handle;

  mutable std::mutex statistics_mutex;
  Connection::Statistics statistics;
};

class RawDriver final : public internal::ConnectionDriver {
 public:
  // `properties` is copied into the base rather than moved, because the same argument list also
  // reads its dns_resolver.
  RawDriver(std::shared_ptr<NetConnectionProperties> properties,
            std::shared_ptr<ConnectionBuilder> builder,
            std::shared_ptr<Link> link)
      : ConnectionDriver(properties,
                         std::move(builder),
                         properties->dns_resolver),
        link_(std::move(link)) {}

  // Runs on the looper, as the queue has no lock of its own. Bytes sent while connecting wait in
  // queued_; bytes that get here after the end are dropped, although Send had already answered
  // true.
  void SendOrQueue(std::shared_ptr<std::vector<uint8_t>> data) {
    if (IsConnected())
      Send(std::move(data));
    else if (!IsClosed())
      queued_.push_back(std::move(data));
  }

  // Closes on the owner's request: OnDisconnected(kConnectionOk) follows
  // unless the connection had ended.
  void CloseByOwner() {
    if (IsClosed())
      return;
    Close();
    Ended(kConnectionOk, 0);
  }

 protected:
  void OnDriverDnsResolved(uint64_t cost_ms, const std::string& ip) override {
    Notify([&](ConnectionDelegate* d, const std::shared_ptr<Connection>&) {
      d->OnDnsResolved(cost_ms, ip);
    });
  }
  void OnDriverBadConnectionHint(const std::string& ip,
                                 int32_t code,
                                 int32_t detail) override {
    // The driver passes just the address; the host name comes from the properties.
    Notify([&](ConnectionDelegate* d, const std::shared_ptr<Connection>&) {
      d->OnBadConnectionHint(properties()->host, ip,
                             static_cast<ConnectionErrCode>(code), detail);
    });
  }
  void OnDriverSslVerify(int32_t code,
                         const std::string& subject,
                         const std::string& issuer,
                         const std::tm& not_after) override {
    Notify([&](ConnectionDelegate* d, const std::shared_ptr<Connection>& c) {
      d->HandleSSLVerify(c, code, subject, issuer, not_after);
    });
  }
  void OnDriverHandshakeResult(int32_t result) override {
    Notify([&](ConnectionDelegate* d, const std::shared_ptr<Connection>& c) {
      d->OnHandshakeResult(c, result);
    });
  }
  void OnDriverConnected() override {
    {
      // Stored before OnConnected, so that a delegate calling GetStatistics from there gets the
      // finished figures.
      std::lock_guard<std::mutex> lock(link_->statistics_mutex);
      link_->statistics = statistics();
    }
    link_->state = Link::State::kConnected;
    Notify([&](ConnectionDelegate* d, const std::shared_ptr<Connection>& c) {
      d->OnConnected(c);
    });
    // Bytes queued while connecting leave in the order they were sent. A Send made from
    // OnConnected is posted as a looper task of its own and so comes after them.
    while (!queued_.empty() && IsConnected()) {
      Send(std::move(queued_.front()));
      queued_.pop_front();
    }
  }
  void OnDriverDataReceived(const char* data, int32_t length) override {
    Notify([&](ConnectionDelegate* d, const std::shared_ptr<Connection>& c) {
      d->OnDataReceived(c, data, static_cast<size_t>(length));
    });
  }
  void OnDriverDataSent(size_t size) override {
    Notify([&](ConnectionDelegate* d, const std::shared_ptr<Connection>& c) {
      d->OnDataSent(c, size);
    });
  }
  void OnDriverRequestFinish() override {
    Notify([&](ConnectionDelegate* d, const std::shared_ptr<Connection>& c) {
      d->OnRequestFinish(c);
    });
  }
  void OnDriverDisconnected(int32_t code, int32_t detail) override {
    {
      std::lock_guard<std::mutex> lock(link_->statistics_mutex);
      link_->statistics = statistics();
    }
    Ended(code, detail);
  }

 private:
  void Ended(int32_t code, int32_t detail) {
    queued_.clear();
    // The state changes before the delegate hears of it, so a Send made inside OnDisconnected is
    // refused.
    link_->state = Link::State::kClosed;
    Notify([&](ConnectionDelegate* d, const std::shared_ptr<Connection>& c) {
      d->OnDisconnected(c, static_cast<ConnectionErrCode>(code), detail);
    });
  }

  // Defined below ConnectionImpl, whose full type the conversion to Connection needs.
  template <typename Call>
  void Notify(Call&& call);

  const std::shared_ptr<Link> link_;
  std::deque<std::shared_ptr<std::vector<uint8_t>>> queued_;
};

class ConnectionImpl final
    : public Connection,
      public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(std::shared_ptr<Link> link,
                 std::shared_ptr<RawDriver> driver,
                 std::shared_ptr<threading::Looper> looper)
      : link_(std::move(link)),
        driver_(std::move(driver)),
        looper_(std::move(looper)) {}

  ~ConnectionImpl() override { Release(); }

  bool Connect() override {
    Link::State expected = Link::State::kNew;
    if (!link_->state.compare_exchange_strong(expected,
                                              Link::State::kConnecting))
      return false;
    looper_->PostTask(FROM_HERE, [driver = driver_] { driver->Start(); });
    return true;
  }

  bool Send(const char* data, size_t length) override {
    return Send(std::make_shared<std::vector<uint8_t>>(data, data + length));
  }

  bool Send(std::shared_ptr<std::vector<uint8_t>> data) override {
    const Link::State state = link_->state.load();
    if (state != Link::State::kConnecting && state != Link::State::kConnected)
      return false;
    // Nothing to send counts as success, but only after the state check: an empty buffer on a
    // closed connection still gives false.
    if (!data || data->empty())
      return true;
    looper_->PostTask(FROM_HERE,
                      [driver = driver_, data = std::move(data)]() mutable {
                        driver->SendOrQueue(std::move(data));
                      });
    return true;
  }

  void Disconnect() override {
    // The exchange lets one of several concurrent calls post the close; the others see kClosed and
    // return.
    Link::State state = link_->state.exchange(Link::State::kClosed);
    if (state == Link::State::kClosed)
      return;
    looper_->PostTask(FROM_HERE,
                      [driver = driver_] { driver->CloseByOwner(); });
  }

  void Release() override {
    {
      std::lock_guard<std::recursive_mutex> lock(link_->delegate_mutex);
      // Repeated calls, and the destructor after a Release, find no delegate and stop here.
      if (!link_->delegate)
        return;
      link_->delegate = nullptr;
    }
    link_->state = Link::State::kClosed;
    // Close instead of CloseByOwner: no delegate is left to be told.
    looper_->PostTask(FROM_HERE, [driver = driver_] { driver->Close(); });
  }

  Statistics GetStatistics() const override {
    std::lock_guard<std::mutex> lock(link_->statistics_mutex);
    return link_->statistics;
  }

 private:
  const std::shared_ptr<Link> link_;
  const std::shared_ptr<RawDriver> driver_;
  const std::shared_ptr<threading::Looper> looper_;
};

template <typename Call>
void RawDriver::Notify(Call&& call) {
  // Recursive, so that a delegate may call Release from inside its own callback, where this thread
  // already holds the mutex.
  std::lock_guard<std::recursive_mutex> lock(link_->delegate_mutex);
  if (!link_->delegate)
    return;
  // The strong reference keeps the connection alive for the length of the call, even if the
  // delegate drops its own.
  std::shared_ptr<ConnectionImpl> handle = link_->handle.lock();
  if (!handle)
    return;
  call(link_->delegate, std::static_pointer_cast<Connection>(handle));
}

}  // namespace

std::shared_ptr<Connection> CreateConnection(
    int32_t type,
    ConnectionDelegate* delegate,
    const NetConnectionProperties& properties,
    std::shared_ptr<threading::Looper> looper) {
  if (!looper)
    looper = threading::LooperThread::CurrentLooper();
  if (!looper) {
    KLOG(1) << "connection to " << properties.host << " needs a looper";
    return nullptr;
  }
  auto copy = std::make_shared<NetConnectionProperties>(properties);
  // `type` just picks the builder and is not stored in the copy: 6 with a connection_builder uses
  // that one, while 6 without it, or 3, uses the default.
  std::shared_ptr<ConnectionBuilder> builder =
      type >= kBuilderConnectionType && copy->connection_builder
          ? copy->connection_builder
          : GetDefaultConnectionBuilder();
  auto link = std::make_shared<Link>();
  link->delegate = delegate;
  link->statistics.host = copy->host;
  link->statistics.port = copy->port;
  auto driver = std::make_shared<RawDriver>(copy, std::move(builder), link);
  auto connection = std::make_shared<ConnectionImpl>(link, std::move(driver),
                                                     std::move(looper));
  // Set last, since the handle is made from the driver. Notify drops events while this is unset,
  // but the driver is not started before Connect.
  link->handle = connection;
  return connection;
}

}  // namespace base::net

/*
 * Answers which network is active, either from state that a watching thread keeps or by reading
 * the kernel's tables on the spot. Adapter subscribes to routing messages; Run waits for one,
 * Settle lets the burst pass, and Refresh reads the tables again, stores a changed result and then
 * calls the listeners. Queries take the adapter's stored state when there is one, else call
 * ReadActiveNetwork themselves. Three locks divide the work: AdapterMutex guards the slot that
 * holds the adapter, the adapter's own mutex its current info, and the recursive one the listener
 * list.
 */
#include "util/networkinfo/network_info.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "util/networkinfo/route_snapshot.h"

namespace util::networkinfo {

namespace {

// A burst of routing messages (an interface coming up brings a dozen) is
// read as one change once it has been quiet this long, or after the longest
// wait.
constexpr int kSettleMs = 150;
// Without this limit, messages arriving every 100 ms would keep restarting the quiet time and
// nothing would be reported.
constexpr int kLongestSettleMs = 1000;

class NetworkInfo final : public INetworkInfo {
 public:
  explicit NetworkInfo(internal::ActiveNetwork active)
      : active_(std::move(active)) {}

  NetworkType GetNetworkType() const override { return active_.type; }
  bool IsConnected() const override { return active_.connected; }
  bool IsAvailable() const override { return active_.connected; }
  bool HasDetail() const override { return active_.index != 0; }
  int32_t GetInterfaceIndex() const override { return active_.index; }
  int32_t GetIPStack() const override { return active_.ip_stack; }

  const internal::ActiveNetwork& active() const { return active_; }

 private:
  // Const, so an object handed out by shared pointer can be read on several threads without a
  // lock.
  const internal::ActiveNetwork active_;
};

// A failed read gives a default ActiveNetwork, not null, so callers use the result without a
// check.
std::shared_ptr<NetworkInfo> ReadActiveNetwork() {
  internal::RouteSnapshot snapshot;
  if (!internal::ReadRouteSnapshot(&snapshot)) {
    KLOG(3) << "reading the routing tables failed";
    return std::make_shared<NetworkInfo>(internal::ActiveNetwork());
  }
  return std::make_shared<NetworkInfo>(
      internal::ChooseActiveNetwork(snapshot, internal::ClassifyLink));
}

// Registered listeners. Calls to them hold the recursive mutex, so that a
// removal from another thread waits for a running call, and a listener may
// add or remove listeners from inside its call.
struct Listeners {
  std::recursive_mutex mutex;
  std::vector<INetworkListener*> list;

  template <typename Call>
  void ForEach(Call call) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Iterates over a copy because a call may change the list and so invalidate its iterators. A
    // listener added during the pass waits for the next one.
    std::vector<INetworkListener*> snapshot = list;
    for (INetworkListener* listener : snapshot) {
      // If listener A removes B during its own call, B is still in the copy but must not be
      // called, since it may already be destroyed.
      if (std::find(list.begin(), list.end(), listener) != list.end())
        call(listener);
    }
  }
};

Listeners& GetListeners() {
  // Left on the heap for the life of the process, so that a thread still running during static
  // destruction finds a valid object.
  static auto* listeners = new Listeners;
  return *listeners;
}

struct WifiStatus {
  std::string ssid;
  bool connected = false;
  bool operator==(const WifiStatus&) const = default;
};

// Anything but a connected Wi-Fi gives the default status, so changes between other kinds of
// network compare equal. A name that can't be read leaves the SSID empty with connected still
// true.
WifiStatus ReadWifiStatus(const internal::ActiveNetwork& active) {
  WifiStatus status;
  if (active.connected && active.type == kNetworkTypeWifi) {
    status.connected = true;
    status.ssid = internal::QueryWifiSsid(active.index);
  }
  return status;
}

// Watches the routing messages of the kernel on its own thread.
class Adapter : public std::enable_shared_from_this<Adapter> {
 public:
  // Can't run while the thread uses the descriptors, because the thread's lambda holds a reference
  // to the adapter.
  ~Adapter() {
    if (socket_)
      mnl_socket_close(socket_);
    if (stop_fd_ >= 0)
      close(stop_fd_);
  }

  // Needs an adapter already owned by a shared_ptr, for shared_from_this. After a failure, what
  // was opened is closed by the destructor.
  bool Start() {
    socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!socket_) {
      KLOG(3) << "network adapter: netlink socket failed, errno = " << errno;
      return false;
    }
    unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                      RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (mnl_socket_bind(socket_, groups, MNL_SOCKET_AUTOPID) < 0) {
      KLOG(3) << "network adapter: netlink bind failed, errno = " << errno;
      return false;
    }
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0)
      return false;
    // Read after subscribing, so no change slips between the two.
    info_ = ReadActiveNetwork();
    wifi_ = ReadWifiStatus(info_->active());
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
    return true;
  }

  // Nothing reads the eventfd back, so it stays readable and the stop is seen by whichever poll
  // comes next, in Run or in Settle.
  void Stop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(stop_fd_, &one, sizeof(one));
    if (!thread_.joinable())
      return;
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // stopped from a listener: the thread ends after it
    else
      thread_.join();
  }

  // The returned copy stays valid after Refresh has put a newer object in its place.
  std::shared_ptr<NetworkInfo> info() {
    std::lock_guard<std::mutex> lock(mutex_);
    return info_;
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "network-adapter");
    pollfd fds[2] = {{mnl_socket_get_fd(socket_), POLLIN, 0},
                     {stop_fd_, POLLIN, 0}};
    while (true) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        KLOG(3) << "network adapter: poll failed, errno = " << errno;
        return;
      }
      // Checked before the messages, so a stop wins when both descriptors are ready. Settle relies
      // on the same order of the two entries.
      if (fds[1].revents)
        return;
      if (!Settle(fds))
        return;
      Refresh();
    }
  }

  // Drains messages until the burst is over. False when stopped meanwhile.
  bool Settle(pollfd* fds) {
    // Set once per burst. Each pass waits for the shorter of the quiet time and what is left:
    // after 900 ms of steady messages it waits 100 ms, not 150.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(kLongestSettleMs);
    while (true) {
      Drain();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0)
        return true;
      int ready =
          poll(fds, 2, static_cast<int>(std::min<int64_t>(left, kSettleMs)));
      // A poll error ends the wait as if the burst were over, while EINTR only starts another pass
      // under the same deadline.
      if (ready < 0 && errno != EINTR)
        return true;
      if (ready > 0 && fds[1].revents)
        return false;
      if (ready == 0)
        return true;
    }
  }

  // The messages only say that something changed; the tables are read anew.
  // An overrun (ENOBUFS) means the same.
  void Drain() {
    alignas(nlmsghdr) char buffer[8192];
    while (true) {
      ssize_t length = recv(mnl_socket_get_fd(socket_), buffer, sizeof(buffer),
                            MSG_DONTWAIT);
      if (length > 0 || (length < 0 && errno == ENOBUFS))
        continue;
      if (length < 0 && errno == EINTR)
        continue;
      return;
    }
  }

  // Reads the tables without holding the mutex, and calls listeners only after releasing it: a
  // listener that asks for the active network locks that same mutex, which is not recursive.
  void Refresh() {
    std::shared_ptr<NetworkInfo> fresh = ReadActiveNetwork();
    WifiStatus wifi = ReadWifiStatus(fresh->active());
    bool changed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      changed = !(fresh->active() == info_->active());
      if (changed)
        info_ = fresh;
    }
    if (changed) {
      const internal::ActiveNetwork& active = fresh->active();
      KLOG(5) << "network changed, type = " << static_cast<int32_t>(active.type)
              << ", connected = " << active.connected
              << ", interface = " << active.name
              << ", ip stack = " << active.ip_stack;
      GetListeners().ForEach([&](INetworkListener* listener) {
        listener->OnConnectivityChanged(fresh.get());
      });
    }
    // Compared apart from the network itself, since the SSID can differ while interface and
    // addresses stay the same. When both changed, listeners hear of connectivity first.
    if (!(wifi == wifi_)) {
      wifi_ = wifi;
      KLOG(5) << "wifi status changed, connected = " << wifi.connected;
      GetListeners().ForEach([&](INetworkListener* listener) {
        listener->OnWifiStatusChanged(wifi.ssid, wifi.connected);
      });
    }
  }

  mnl_socket* socket_ = nullptr;
  int stop_fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::shared_ptr<NetworkInfo> info_;
  WifiStatus wifi_;  // adapter thread only, after Start
};

std::mutex& AdapterMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<Adapter>& AdapterSlot() {
  static auto* slot = new std::shared_ptr<Adapter>;
  return *slot;
}

// Returns a copy of the pointer, so the adapter outlives a concurrent UninitializeNetworkAdapter
// for as long as the caller uses it.
std::shared_ptr<Adapter> CurrentAdapter() {
  std::lock_guard<std::mutex> lock(AdapterMutex());
  return AdapterSlot();
}

}  // namespace

// Holds the lock through Start, so two callers can't both start a thread. A failure leaves the
// slot empty and a later call tries again.
bool InitializeNetworkAdapter() {
  std::lock_guard<std::mutex> lock(AdapterMutex());
  if (AdapterSlot())
    return true;
  auto adapter = std::make_shared<Adapter>();
  if (!adapter->Start())
    return false;
  AdapterSlot() = std::move(adapter);
  KLOG(6) << "network adapter started, type = "
          << static_cast<int32_t>(AdapterSlot()->info()->GetNetworkType());
  return true;
}

void UninitializeNetworkAdapter() {
  std::shared_ptr<Adapter> adapter;
  {
    std::lock_guard<std::mutex> lock(AdapterMutex());
    // Emptying the slot first means that a second caller finds nothing to stop, and that new
    // queries read the tables themselves.
    adapter = std::move(AdapterSlot());
    AdapterSlot().reset();
  }
  // Unlocked: a listener running on the adapter's thread may ask for the
  // active network while this waits for the thread.
  if (adapter)
    adapter->Stop();
}

// Stores the bare pointer without owning it: the listener must be removed before it is destroyed.
bool AddNetworkListener(INetworkListener* listener) {
  if (!listener)
    return false;
  Listeners& listeners = GetListeners();
  std::lock_guard<std::recursive_mutex> lock(listeners.mutex);
  if (std::find(listeners.list.begin(), listeners.list.end(), listener) !=
      listeners.list.end()) {
    return false;
  }
  listeners.list.push_back(listener);
  return true;
}

// Waits for a pass of calls running on another thread, so the caller must not hold a lock that a
// listener's callback takes.
bool RemoveNetworkListener(INetworkListener* listener) {
  Listeners& listeners = GetListeners();
  std::lock_guard<std::recursive_mutex> lock(listeners.mutex);
  auto it = std::find(listeners.list.begin(), listeners.list.end(), listener);
  if (it == listeners.list.end())
    return false;
  listeners.list.erase(it);
  return true;
}

std::shared_ptr<INetworkInfo> GetActiveNetworkInfo() {
  if (auto adapter = CurrentAdapter())
    return adapter->info();
  return ReadActiveNetwork();
}

NetworkType GetActiveNetworkType() {
  return GetActiveNetworkInfo()->GetNetworkType();
}

std::string NetworkTypeToStr(NetworkType type) {
  switch (type) {
    case kNetworkTypeNone:
      return "none";
    case kNetworkTypeWifi:
      return "wifi";
    case kNetworkType2G:
      return "2g";
    case kNetworkType3G:
      return "3g";
    case kNetworkType4G:
      return "4g";
    case kNetworkTypeEthernet:
      return "ethernet";
    case kNetworkType5G:
      return "5g";
  }
  // Reached by values outside the enum, such as a cast 700.
  return "none";
}

std::string GetCurrentWifiSsid() {
  // Type and index come from one object, so a change in between can't pair one network's type with
  // another's index.
  std::shared_ptr<INetworkInfo> info = GetActiveNetworkInfo();
  if (!info->IsConnected() || info->GetNetworkType() != kNetworkTypeWifi)
    return std::string();
  return internal::QueryWifiSsid(info->GetInterfaceIndex());
}

std::string GetNetworkTypeStr() {
  return NetworkTypeToStr(GetActiveNetworkType());
}

bool IsIPv6(const std::string& ip) {
  std::string address = ip;
  // inet_pton doesn't accept a zone, so it is cut off first: "fe80::1%eth0" is parsed as
  // "fe80::1", while "fe80::1%" fails for its empty zone.
  size_t zone = address.find('%');
  if (zone != std::string::npos) {
    if (zone + 1 == address.size())
      return false;
    address.resize(zone);
  }
  in6_addr parsed;
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace util::networkinfo

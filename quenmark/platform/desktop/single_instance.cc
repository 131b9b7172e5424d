#include "quenmark/platform/desktop/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log/log_writer.h"
#include "quenmark/platform/desktop/single_instance_payload.h"

namespace tv {
namespace {

constexpr char kLockName[] = "com.halvenor.tavelin-sim.lock";
constexpr char kSocketName[] = "com.halvenor.tavelin-sic.sock";
constexpr char kPrivateDirPrefix[] = "com.halvenor.tavelin-";
// In the data folder: held by the instance that uses the data, and naming
// where that instance listens and on which display it shows its windows.
constexpr char kDataLockName[] = "com.halvenor.tavelin-data.lock";
constexpr size_t kMaxDataRecordBytes = 4096;
// A sender waits this long for the first instance to take its message; the
// first instance may still be starting and not serving its main loop yet.
constexpr int kSendTimeoutMs = 15000;
// A connection that has not delivered a whole message by then is dropped.
constexpr guint kReceiveTimeoutMs = 15000;
std::atomic<guint> g_receive_timeout_ms{kReceiveTimeoutMs};
constexpr size_t kMaxConnections = 16;
constexpr size_t kHeaderBytes = 8;

// A folder that only this user can enter: owned by the user, a real folder
// (not a link), closed to group and others.
bool IsPrivateDir(const std::string& dir) {
  struct stat st;
  if (dir.empty() || dir[0] != '/' || ::lstat(dir.c_str(), &st) != 0)
    return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

bool SocketAddress(const std::string& dir, sockaddr_un& addr) {
  std::string path = dir + "/" + kSocketName;
  if (path.size() >= sizeof(addr.sun_path))
    return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool PeerIsSameUser(int fd) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return false;
  return cred.uid == ::getuid();
}

// Waits for `events` on `fd` until `deadline_ms` (monotonic) passes.
bool WaitFd(int fd, short events, gint64 deadline_ms) {
  for (;;) {
    gint64 left = deadline_ms - g_get_monotonic_time() / 1000;
    if (left <= 0)
      return false;
    struct pollfd p = {fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0)
      return true;
    if (rc < 0 && errno != EINTR)
      return false;
  }
}

class Guard;

// One accepted peer: reads the header and the payload without blocking the
// main loop, hands the payload over, answers and closes.
struct Connection {
  Guard* guard = nullptr;
  int fd = -1;
  GSource* io = nullptr;
  GSource* timer = nullptr;
  std::string data;
  std::list<Connection>::iterator self;
};

class Guard {
 public:
  Guard(int lock_fd, SingleInstanceCallback callback, GMainContext* context)
      : lock_fd_(lock_fd), callback_(callback), context_(context) {
    if (context_ != nullptr)
      g_main_context_ref(context_);
  }
  ~Guard() {
    if (data_lock_fd_ >= 0) {
      ::flock(data_lock_fd_, LOCK_UN);
      ::close(data_lock_fd_);
    }
    while (!connections_.empty())
      Close(connections_.front());
    if (listen_source_ != nullptr) {
      g_source_destroy(listen_source_);
      g_source_unref(listen_source_);
    }
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      // Only the lock holder removes the socket, and it still holds the lock.
      ::unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) {
      ::flock(lock_fd_, LOCK_UN);
      ::close(lock_fd_);
    }
    if (context_ != nullptr)
      g_main_context_unref(context_);
  }

  // Keeps the data folder's lock (an open descriptor holding it) until the
  // guard goes.
  void HoldDataLock(int fd) { data_lock_fd_ = fd; }

  void Listen(const std::string& dir) {
    sockaddr_un addr;
    if (!SocketAddress(dir, addr)) {
      KLOG(3) << "single instance: socket path too long";
      return;
    }
    socket_path_ = addr.sun_path;
    // A socket left by a process that ended without cleaning up.
    ::unlink(socket_path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
      return;
    mode_t old_mask = ::umask(077);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::umask(old_mask);
    if (bound != 0 || ::listen(fd, 8) != 0) {
      KLOG(3) << "single instance: cannot listen, errno " << errno;
      ::close(fd);
      return;
    }
    listen_fd_ = fd;
    listen_source_ = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(listen_source_, G_SOURCE_FUNC(&Guard::OnListenReady),
                          this, nullptr);
    g_source_attach(listen_source_, context_);
  }

 private:
  static gboolean OnListenReady(gint fd, GIOCondition, gpointer self) {
    static_cast<Guard*>(self)->AcceptAll(fd);
    return G_SOURCE_CONTINUE;
  }

  void AcceptAll(int listen_fd) {
    for (;;) {
      int fd =
          ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0)
        return;
      if (!PeerIsSameUser(fd)) {
        KLOG(4) << "single instance: refused a peer of another user";
        ::close(fd);
        continue;
      }
      if (connections_.size() >= kMaxConnections) {
        ::close(fd);
        continue;
      }
      connections_.emplace_back();
      Connection& c = connections_.back();
      c.self = std::prev(connections_.end());
      c.guard = this;
      c.fd = fd;
      c.io = g_unix_fd_source_new(fd, G_IO_IN);
      g_source_set_callback(c.io, G_SOURCE_FUNC(&Guard::OnReadable), &c,
                            nullptr);
      g_source_attach(c.io, context_);
      c.timer = g_timeout_source_new(g_receive_timeout_ms.load());
      g_source_set_callback(c.timer, &Guard::OnTimeout, &c, nullptr);
      g_source_attach(c.timer, context_);
    }
  }

  static gboolean OnTimeout(gpointer data) {
    Connection* c = static_cast<Connection*>(data);
    c->guard->Close(*c);
    return G_SOURCE_REMOVE;
  }

  static gboolean OnReadable(gint, GIOCondition, gpointer data) {
    Connection* c = static_cast<Connection*>(data);
    c->guard->Read(*c);
    // Read closed the connection or wants more; a closed source ignores this.
    return G_SOURCE_CONTINUE;
  }

  void Read(Connection& c) {
    char buf[16384];
    for (;;) {
      size_t want = sizeof(buf);
      if (c.data.size() >= kHeaderBytes) {
        want = std::min(want, kHeaderBytes + PayloadSize(c) - c.data.size());
      } else {
        want = kHeaderBytes - c.data.size();
      }
      ssize_t n = want == 0 ? 0 : ::recv(c.fd, buf, want, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
      if (n < 0 && errno == EINTR)
        continue;
      if (n > 0)
        c.data.append(buf, static_cast<size_t>(n));
      if (c.data.size() >= kHeaderBytes && PayloadSize(c) > kMaxHandOverBytes) {
        KLOG(4) << "single instance: hand-over too large, dropped";
        Close(c);
        return;
      }
      if (c.data.size() >= kHeaderBytes &&
          c.data.size() == kHeaderBytes + PayloadSize(c)) {
        Deliver(c);
        return;
      }
      if (n <= 0) {  // the peer left before a whole message
        Close(c);
        return;
      }
    }
  }

  static uint32_t PayloadSize(const Connection& c) {
    uint32_t size;
    std::memcpy(&size, c.data.data() + 4, sizeof(size));
    return size;
  }

  void Deliver(Connection& c) {
    uint32_t code;
    std::memcpy(&code, c.data.data(), sizeof(code));
    // The callback may run a nested main loop (a modal dialog) past the
    // receive time-out, or even release the guard: the connection leaves the
    // guard's hands before it runs, so nothing that loop does can free what
    // is used afterwards.
    const int fd = c.fd;
    const std::string payload = c.data.substr(kHeaderBytes);
    const SingleInstanceCallback callback = callback_;
    c.fd = -1;
    Close(c);
    if (code == kHandOverCode && callback != nullptr) {
      callback(payload.data(), static_cast<uint32_t>(payload.size()));
    }
    // The socket stays in non-blocking mode; a peer that does not wait for the
    // answer simply misses it.
    char ack = 1;
    (void)::send(fd, &ack, 1, MSG_NOSIGNAL);
    ::close(fd);
  }

  void Close(Connection& c) {
    if (c.io != nullptr) {
      g_source_destroy(c.io);
      g_source_unref(c.io);
    }
    if (c.timer != nullptr) {
      g_source_destroy(c.timer);
      g_source_unref(c.timer);
    }
    if (c.fd >= 0)
      ::close(c.fd);
    connections_.erase(c.self);
  }

  int lock_fd_;
  int data_lock_fd_ = -1;
  SingleInstanceCallback callback_;
  GMainContext* context_;
  int listen_fd_ = -1;
  GSource* listen_source_ = nullptr;
  std::string socket_path_;
  std::list<Connection> connections_;
};

std::mutex g_guard_lock;
Guard* g_guard = nullptr;

bool SendAll(int fd, const char* data, size_t size, gint64 deadline_ms) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(fd, POLLOUT, deadline_ms))
        return false;
    } else {
      return false;
    }
  }
  return true;
}

std::vector<std::string> ReadOwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)),
                  std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos)
      end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

// The display this process shows its windows on: a hand-over to an instance
// on another display would open the window where this user cannot see it.
std::string OwnDisplay() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  return std::string("wayland=") + (wayland ? wayland : "") +
         " x11=" + (x11 ? x11 : "");
}

// The data lock's record: the holder's socket folder, then its display, one
// a line.
std::string DataRecord(const std::string& dir) {
  return dir + "\n" + OwnDisplay() + "\n";
}

bool ParseDataRecord(const std::string& text,
                     std::string* dir,
                     std::string* display) {
  const size_t first = text.find('\n');
  if (first == std::string::npos)
    return false;
  const size_t second = text.find('\n', first + 1);
  if (second == std::string::npos || second + 1 != text.size())
    return false;
  *dir = text.substr(0, first);
  *display = text.substr(first + 1, second - first - 1);
  return !dir->empty() && (*dir)[0] == '/';
}

std::string ReadRecord(int fd) {
  std::string text(kMaxDataRecordBytes, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

void WriteRecord(int fd, const std::string& record) {
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, record.data(), record.size(), 0) !=
          static_cast<ssize_t>(record.size())) {
    KLOG(4) << "single instance: the data lock's record was not written";
  }
}

// Another instance holds the data folder's lock (`fd`, not held by us): it
// takes this start's hand-over when it listens where this user can reach it
// and shows its windows on this display.
InstanceStart HandOverToDataHolder(int fd) {
  std::string dir;
  std::string display;
  if (ParseDataRecord(ReadRecord(fd), &dir, &display) &&
      display == OwnDisplay() &&
      SendHandOver(dir, kHandOverCode, BuildOwnHandOverPayload())) {
    return InstanceStart::kHandedOver;
  }
  return InstanceStart::kDataInUse;
}
}  // namespace

std::string SingleInstanceDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && IsPrivateDir(runtime))
    return runtime;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  std::string dir = base + "/" + kPrivateDirPrefix + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return {};
  // Someone else's folder, or a link planted under the expected name, is not
  // used.
  if (!IsPrivateDir(dir)) {
    KLOG(3) << "single instance: " << dir << " is not a private folder";
    return {};
  }
  return dir;
}

void SingleInstanceReceiveTimeout::Set(unsigned timeout_ms) {
  g_receive_timeout_ms = timeout_ms == 0 ? kReceiveTimeoutMs : timeout_ms;
}

bool CheckSingleInstance(SingleInstanceCallback callback) {
  return CheckSingleInstanceAt(SingleInstanceDir(), callback, nullptr);
}

InstanceStart CheckSingleInstanceFor(const std::string& data_dir,
                                     SingleInstanceCallback callback) {
  return CheckSingleInstanceAt(SingleInstanceDir(), data_dir, callback,
                               nullptr);
}

bool CheckSingleInstanceAt(const std::string& dir,
                           SingleInstanceCallback callback,
                           GMainContext* context) {
  return CheckSingleInstanceAt(dir, std::string(), callback, context) ==
         InstanceStart::kOnly;
}

InstanceStart CheckSingleInstanceAt(const std::string& dir,
                                    const std::string& data_dir,
                                    SingleInstanceCallback callback,
                                    GMainContext* context) {
  int lock_fd = -1;
  if (!dir.empty()) {
    std::string lock_path = dir + "/" + kLockName;
    lock_fd = ::open(lock_path.c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(lock_fd);
      lock_fd = -1;
      if (err == EWOULDBLOCK) {
        SendHandOver(dir, kHandOverCode, BuildOwnHandOverPayload());
        return InstanceStart::kHandedOver;
      }
    }
  }
  // The runtime folder is one login session's: another session of the same
  // user on the same data would write the same databases and logs. The data
  // folder holds a lock of its own.
  int data_lock_fd = -1;
  if (!data_dir.empty()) {
    const std::string data_lock_path = data_dir + "/" + kDataLockName;
    data_lock_fd = ::open(data_lock_path.c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (data_lock_fd < 0) {
      KLOG(3) << "single instance: cannot open " << data_lock_path << ", errno "
              << errno;
    } else if (::flock(data_lock_fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) {
        const InstanceStart result = HandOverToDataHolder(data_lock_fd);
        ::close(data_lock_fd);
        if (lock_fd >= 0)
          ::close(lock_fd);
        return result;
      }
      KLOG(3) << "single instance: cannot lock " << data_lock_path << ", errno "
              << err;
      ::close(data_lock_fd);
      data_lock_fd = -1;
    }
  }
  // Without a lock (no usable folder, or the lock could not be taken for a
  // reason other than another holder) this process goes on alone, unguarded.
  auto guard = std::make_unique<Guard>(lock_fd, callback, context);
  if (lock_fd >= 0)
    guard->Listen(dir);
  if (data_lock_fd >= 0) {
    // Written once the socket listens: a later start reads where to reach
    // this instance (a start that reads it sooner finds it empty).
    WriteRecord(data_lock_fd, lock_fd >= 0 ? DataRecord(dir) : std::string());
    guard->HoldDataLock(data_lock_fd);
  }
  std::lock_guard<std::mutex> hold(g_guard_lock);
  delete g_guard;
  g_guard = guard.release();
  return InstanceStart::kOnly;
}

void ReleaseSingleInstance() {
  Guard* guard;
  {
    std::lock_guard<std::mutex> hold(g_guard_lock);
    guard = g_guard;
    g_guard = nullptr;
  }
  delete guard;
}

bool SendHandOver(const std::string& dir,
                  uint32_t code,
                  std::string_view payload) {
  if (payload.size() > kMaxHandOverBytes) {
    KLOG(4) << "single instance: hand-over of " << payload.size()
            << " bytes not sent";
    return false;
  }
  sockaddr_un addr;
  if (!SocketAddress(dir, addr))
    return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  bool ok = false;
  // The first instance may not listen yet, or any more: nothing is sent then.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      PeerIsSameUser(fd)) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    gint64 deadline = g_get_monotonic_time() / 1000 + kSendTimeoutMs;
    std::string message(kHeaderBytes, '\0');
    uint32_t size = static_cast<uint32_t>(payload.size());
    std::memcpy(message.data(), &code, sizeof(code));
    std::memcpy(message.data() + 4, &size, sizeof(size));
    message.append(payload);
    char ack = 0;
    ok = SendAll(fd, message.data(), message.size(), deadline) &&
         WaitFd(fd, POLLIN, deadline) && ::recv(fd, &ack, 1, 0) == 1;
  }
  ::close(fd);
  return ok;
}

std::string BuildOwnHandOverPayload() {
  std::string cwd;
  if (char* dir = ::getcwd(nullptr, 0)) {
    cwd = dir;
    std::free(dir);
  }
  return EncodeHandOverPayload(cwd, ReadOwnCommandLine());
}

}  // namespace tv

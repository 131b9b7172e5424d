// One running process of the application per user. The first process holds
// an exclusive lock on a file in a private per-user folder and listens on a
// Unix-domain socket beside it; a later process finds the lock held, hands its
// working directory and command line to the first one over that socket and
// ends. The first process passes the received bytes to the shell's callback
// on the thread that runs the GLib main context (the shell's main thread).
//
// Wire format of one hand-over (native byte order, both ends are the same
// program on the same machine): a 32-bit code, a 32-bit payload size, the
// payload bytes (single_instance_payload.h); the receiver answers with one
// byte once the callback has returned. Only peers of the same user are heard,
// and a payload above kMaxHandOverBytes closes the connection unread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct _GMainContext;

namespace tv {

// Called with the payload, which is not terminated.
using SingleInstanceCallback = void (*)(const char* data, uint32_t size);

inline constexpr uint32_t kHandOverCode = 1542;
inline constexpr uint32_t kMaxHandOverBytes = 1024 * 1024;

// How a start went: this process is the only instance; it handed its start
// over to the running instance; or another instance (of another login
// session, on another display) uses the data folder and could not take it.
enum class InstanceStart { kOnly, kHandedOver, kDataInUse };

// True when this process is the only instance: the guard is now set up and
// the callback kept until ReleaseSingleInstance. False when another instance
// runs; this start's hand-over has then been delivered when possible.
// Uses SingleInstanceDir() and the default GLib main context.
bool CheckSingleInstance(SingleInstanceCallback callback);

// The same in `dir` (which must exist and be private to the user), serving
// the socket on `context` (null: the default main context).
bool CheckSingleInstanceAt(const std::string& dir,
                           SingleInstanceCallback callback,
                           _GMainContext* context);

// As CheckSingleInstance, and `data_dir` (the application's data folder;
// empty: not guarded) held by one instance too, whatever its runtime folder:
// when another instance holds it, this start is handed over to that one if
// it listens where this user reaches it and shows its windows on this
// process's display, and kDataInUse otherwise.
InstanceStart CheckSingleInstanceFor(const std::string& data_dir,
                                     SingleInstanceCallback callback);
InstanceStart CheckSingleInstanceAt(const std::string& dir,
                                    const std::string& data_dir,
                                    SingleInstanceCallback callback,
                                    _GMainContext* context);

// The time a connection accepted from now on may take to send its whole
// message: 15 s unless the tests' peer (single_instance_for_test.h) gives a
// shorter one.
class SingleInstanceReceiveTimeout {
 private:
  friend class SingleInstanceReceiveTimeoutTestPeer;
  // 0: the default.
  static void Set(unsigned timeout_ms);
};

// Stops listening, removes the socket and releases the lock. Call it on the
// thread that runs the context; safe when the guard is not set up.
void ReleaseSingleInstance();

// $XDG_RUNTIME_DIR when it is a folder of this user closed to others;
// otherwise a folder "com.halvenor.tavelin-<uid>" (mode 0700) in the system
// temporary folder, created when missing. Empty when neither can be used.
std::string SingleInstanceDir();

// Sends one hand-over to the instance listening in `dir` and waits (bounded)
// for its answer. True when the answer came.
bool SendHandOver(const std::string& dir,
                  uint32_t code,
                  std::string_view payload);

// This process's working directory (empty when unreadable) and command line,
// in the hand-over's text form.
std::string BuildOwnHandOverPayload();

}  // namespace tv

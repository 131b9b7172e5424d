// The analytics client's 16-byte device identity: an MD5 of the network
// adapter's hardware address, the first disk's identity texts and, in one
// case, the processor's brand, kept in a profile file with the inputs'
// digests so that the same identity comes back while the hardware looks the
// same. One process of the user's works it out at a time (an exclusive lock
// on a file beside the profile); within a process it is worked out once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ZDMacID {

class CSeqIDGenerator {
 public:
  virtual ~CSeqIDGenerator() = default;

  // The identity; always succeeds.
  void GetId(uint8_t out[16]);
  // Works the identity out (reusing or rewriting the profile); true.
  bool Generate(uint8_t out[16]);

  // What the machine offers, as the identity is made from it.
  struct Inputs {
    std::string hardware_address;  // 12 lower-case hex digits, or the
                                   // machine's stable id when there is none
    bool has_disk = false;
    std::string serial, model, firmware;
    std::optional<std::string> brand;
  };
  static Inputs CollectInputs();

  // How long a process waits for another that holds the profile's lock
  // before it works the identity out without writing it.
  static constexpr std::chrono::milliseconds kLockWait{5000};

  // What every generator of the process shares: the machine it reads
  // ("/sys", the processor's brand), the lock wait, the identity worked out
  // once, and whether the last Generate wrote the profile. Guarded by
  // `mutex`, but for the identity, which `once` guards.
  struct ProcessState {
    std::mutex mutex;
    std::string sysfs_root = "/sys";
    std::function<std::optional<std::string>()> read_brand;
    std::chrono::milliseconds lock_wait = kLockWait;
    std::unique_ptr<std::once_flag> once = std::make_unique<std::once_flag>();
    uint8_t identity[16] = {};
    std::atomic<bool> last_wrote{false};
  };
  static ProcessState& State();
};

namespace internal {

// The profile's record: an INI text of one "[Profile]" section. Values are
// read with at most 32 characters, white space around them dropped.
struct ProfileRecord {
  std::string config1, config2, config3, config4;
  int config5 = 0;  // a record without it reads as 0
};
ProfileRecord ParseProfileRecord(std::string_view text);
std::string WriteProfileRecord(const ProfileRecord& record);

// The serial of a SCSI disk's unit serial number page (0x80); empty when the
// page is not one.
std::string SerialOfVpdPage(std::string_view page);

}  // namespace internal

}  // namespace ZDMacID

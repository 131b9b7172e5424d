// The analytics device identity on sysfs trees made for each case, with the
// profile in a temporary data folder.
#include "kevda/services/analytics/event_reporter/analytics_device_id.h"

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kevda/services/analytics/event_reporter/analytics_device_id_peer_for_test.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"
#include "util/file/temp_dir_for_test.h"
#include "util/scoped_env_for_test.h"

namespace ZDMacID {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Hex(const uint8_t id[16]) {
  return util::crypto::EncodeHex(
      std::string_view(reinterpret_cast<const char*>(id), 16));
}

class SeqIdGeneratorTest : public ::testing::Test {
 protected:
  SeqIdGeneratorTest() : data_("XDG_DATA_HOME", temp_.Path("data")) {
    CSeqIDGeneratorTestPeer::SetSysfsRoot(temp_.Path("sys"));
    CSeqIDGeneratorTestPeer::SetBrand(std::string());
    CSeqIDGeneratorTestPeer::Reset();
    fs::create_directories(temp_.Path("sys/class/net"));
    fs::create_directories(temp_.Path("sys/block"));
    fs::create_directories(temp_.Path("sys/bus/pci"));
    fs::create_directories(temp_.Path("sys/bus/usb"));
  }
  ~SeqIdGeneratorTest() override {
    CSeqIDGeneratorTestPeer::SetSysfsRoot("");
    CSeqIDGeneratorTestPeer::SetBrand(std::nullopt);
    CSeqIDGeneratorTestPeer::SetLockWait(std::chrono::milliseconds(0));
    CSeqIDGeneratorTestPeer::Reset();
  }

  enum Kind { kPci, kUsb, kWireless, kVirtual };
  void AddInterface(const std::string& name,
                    const std::string& address,
                    Kind kind,
                    int type = 1) {
    const fs::path dir = temp_.Path("sys/class/net/" + name);
    Write(dir / "address", address + "\n");
    Write(dir / "type", std::to_string(type) + "\n");
    if (kind == kVirtual)
      return;
    const fs::path device = temp_.Path("sys/devices/" + name);
    fs::create_directories(device);
    fs::create_directory_symlink(
        temp_.Path(kind == kPci ? "sys/bus/pci" : "sys/bus/usb"),
        device / "subsystem");
    fs::create_directory_symlink(device, dir / "device");
    if (kind == kWireless)
      fs::create_directories(dir / "wireless");
  }
  void AddNvme(const std::string& name, const std::string& serial) {
    const fs::path device = temp_.Path("sys/block/" + name + "/device");
    Write(device / "serial", serial + "  \n");
    Write(device / "model", "Fast Disk 1TB   \n");
    Write(device / "firmware_rev", "FW01\n");
  }
  std::string Profile() const {
    return temp_.Path("data/Halvenor/vinsora/GlobalMgr.db");
  }
  std::string Identity() {
    CSeqIDGeneratorTestPeer::Reset();
    uint8_t id[16];
    CSeqIDGenerator().GetId(id);
    return Hex(id);
  }

  util::file::TempDirForTest temp_;
  util::ScopedEnvForTest data_;
};

TEST_F(SeqIdGeneratorTest, HardwareAddressFollowsTheAdapterRanks) {
  const struct {
    const char* name;
    std::vector<std::tuple<const char*, const char*, Kind, int>> interfaces;
    const char* expected;
  } cases[] = {
      {"PCI Ethernet replaces USB Ethernet",
       {{"eth1", "02:00:00:00:00:01", kUsb, 1},
        {"eth2", "02:00:00:00:00:02", kPci, 1}},
       "020000000002"},
      {"wireless is never taken over a first adapter",
       {{"a0", "02:00:00:00:00:0a", kUsb, 1},
        {"b0", "02:00:00:00:00:0b", kWireless, 1}},
       "02000000000a"},
      {"USB Ethernet ranks below wireless",
       {{"a0", "02:00:00:00:00:0a", kWireless, 1},
        {"b0", "02:00:00:00:00:0b", kUsb, 1}},
       "02000000000a"},
      {"interfaces without a device and zero addresses are skipped",
       {{"a0", "00:00:00:00:00:00", kPci, 1},
        {"br0", "02:00:00:00:00:0c", kVirtual, 1},
        {"eth0", "02:AB:00:00:00:0d", kUsb, 1}},
       "02ab0000000d"},
      {"PPP has the last rank and replaces nothing ranked",
       {{"a0", "02:00:00:00:00:0a", kWireless, 1},
        {"ppp0", "02:00:00:00:00:0e", kPci, 512}},
       "02000000000a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_.Path("sys/class/net"));
    fs::remove_all(temp_.Path("sys/devices"));
    fs::create_directories(temp_.Path("sys/class/net"));
    for (const auto& [name, address, kind, type] : c.interfaces)
      AddInterface(name, address, kind, type);
    EXPECT_EQ(CSeqIDGenerator::CollectInputs().hardware_address, c.expected);
  }
}

TEST_F(SeqIdGeneratorTest, MachineWithoutAddressOrDiskUsesItsOwnStableId) {
  CSeqIDGenerator::Inputs inputs = CSeqIDGenerator::CollectInputs();
  EXPECT_EQ(inputs.hardware_address, util::deviceinfo::GetUniqueDeviceId());
  EXPECT_FALSE(inputs.has_disk);
  EXPECT_EQ(Identity(),
            util::crypto::Md5(util::deviceinfo::GetUniqueDeviceId()));
}

TEST_F(SeqIdGeneratorTest, FirstDiskWithASerialGivesTheDiskTexts) {
  fs::create_directories(temp_.Path("sys/block/loop0"));
  // A SCSI disk's serial page: header 00 80 00 06, then the serial.
  Write(temp_.Path("sys/block/sda/device/vpd_pg80"),
        std::string("\x00\x80\x00\x06 SER42", 10));
  Write(temp_.Path("sys/block/sda/device/model"), "Disk Model  \n");
  Write(temp_.Path("sys/block/sda/device/rev"), "R1\n");
  Write(temp_.Path("sys/block/vda/serial"), "virtio-serial\n");
  CSeqIDGenerator::Inputs inputs = CSeqIDGenerator::CollectInputs();
  ASSERT_TRUE(inputs.has_disk);
  EXPECT_EQ(inputs.serial, "SER42");
  EXPECT_EQ(inputs.model, "Disk Model");
  EXPECT_EQ(inputs.firmware, "R1");
}

TEST_F(SeqIdGeneratorTest, IdentityIsReusedAcrossRunsAndKeptForANewDisk) {
  AddInterface("eth0", "02:00:00:00:00:01", kPci);
  AddNvme("nvme0n1", "S1");
  const std::string first = Identity();
  EXPECT_EQ(first, util::crypto::Md5("020000000001S1Fast Disk 1TBFW01"));
  EXPECT_TRUE(CSeqIDGeneratorTestPeer::last_generate_wrote());
  struct stat st {};
  ASSERT_EQ(::stat(Profile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(Identity(), first);
  EXPECT_FALSE(CSeqIDGeneratorTestPeer::last_generate_wrote());

  // Only the disk changed: the address still matches, the number of sources
  // did not grow.
  fs::remove_all(temp_.Path("sys/block/nvme0n1"));
  AddNvme("nvme0n1", "S2");
  EXPECT_EQ(Identity(), first);
}

TEST_F(SeqIdGeneratorTest, RecordWithoutDiskDigestAddsTheBrand) {
  AddInterface("eth0", "02:00:00:00:00:01", kPci);
  CSeqIDGeneratorTestPeer::SetBrand("Test CPU @ 3.00GHz");
  const std::string address_digest = util::crypto::Md5("020000000001");
  Write(Profile(), "[Profile]\r\nconfig1=" + std::string(32, 'a') +
                       "\r\nconfig2=" + address_digest + "\r\nconfig3=\r\n" +
                       "config4=" + util::crypto::Md5("Test CPU @ 3.00GHz") +
                       "\r\n");
  EXPECT_EQ(Identity(), util::crypto::Md5("020000000001Test CPU @ 3.00GHz"));
  EXPECT_TRUE(CSeqIDGeneratorTestPeer::last_generate_wrote());
  std::ifstream in(Profile());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("config5=1\r\n"), std::string::npos);
}

TEST_F(SeqIdGeneratorTest, EmptyProfileGetsANewRecord) {
  AddInterface("eth0", "02:00:00:00:00:01", kPci);
  Write(Profile(), "");
  EXPECT_EQ(Identity(), util::crypto::Md5("020000000001"));
  EXPECT_TRUE(CSeqIDGeneratorTestPeer::last_generate_wrote());
  std::ifstream in(Profile());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind(
                "[Profile]\r\nconfig1=" + util::crypto::Md5("020000000001"), 0),
            0u);
}

// Two processes at once give the same identity, and only one of them writes.
TEST_F(SeqIdGeneratorTest, TwoProcessesAgreeAndOneWrites) {
  AddInterface("eth0", "02:00:00:00:00:01", kPci);
  AddNvme("nvme0n1", "S1");
  const std::string go = temp_.Path("go");
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      while (!fs::exists(go))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      uint8_t id[16];
      CSeqIDGenerator().GetId(id);
      std::ofstream(temp_.Path("out" + std::to_string(i)))
          << Hex(id) << " " << CSeqIDGeneratorTestPeer::last_generate_wrote();
      ::_exit(0);
    }
  }
  Write(go, "");
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string id[2];
  int wrote[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    std::ifstream in(temp_.Path("out" + std::to_string(i)));
    in >> id[i] >> wrote[i];
  }
  EXPECT_EQ(id[0].size(), 32u);
  EXPECT_EQ(id[0], id[1]);
  EXPECT_EQ(wrote[0] + wrote[1], 1);
}

// A process that holds the lock for too long is not waited for.
TEST_F(SeqIdGeneratorTest, LockHeldTooLongIsNotWaitedForEver) {
  // The production wait, cut short here: what matters is that the wait
  // ends, not its five seconds.
  constexpr auto kWait = std::chrono::milliseconds(600);
  CSeqIDGeneratorTestPeer::SetLockWait(kWait);
  AddInterface("eth0", "02:00:00:00:00:01", kPci);
  fs::create_directories(temp_.Path("data/Halvenor/vinsora"));
  int fd = ::open(temp_.Path("data/Halvenor/vinsora/GlobalMgr.db.lock").c_str(),
                  O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Identity(), util::crypto::Md5("020000000001"));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kWait);
  EXPECT_LT(waited, kWait + std::chrono::seconds(3));
  // Worked out locally: the record is the lock holder's to write.
  EXPECT_FALSE(CSeqIDGeneratorTestPeer::last_generate_wrote());
  ::close(fd);
}

}  // namespace
}  // namespace ZDMacID

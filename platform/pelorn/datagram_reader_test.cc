#include "datagram_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelorn::internal {
namespace {

// A UDP socket bound to an ephemeral port of 127.0.0.1.
class UdpSocket {
 public:
  UdpSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address_);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
  }
  ~UdpSocket() { close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return ntohs(address_.sin_port); }

  // Sends `bytes` to `to` as one datagram, or, with `segment` > 0, as one
  // buffer that the kernel cuts into datagrams of that size (UDP GSO).
  bool SendTo(const UdpSocket& to, const std::string& bytes, int segment = 0) {
    char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_name = const_cast<sockaddr_in*>(&to.address_);
    header.msg_namelen = sizeof(to.address_);
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    if (segment > 0) {
      header.msg_control = control;
      header.msg_controllen = sizeof(control);
      cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
      cmsg->cmsg_level = SOL_UDP;
      cmsg->cmsg_type = UDP_SEGMENT;
      cmsg->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = static_cast<uint16_t>(segment);
      memcpy(CMSG_DATA(cmsg), &size, sizeof(size));
    }
    return sendmsg(fd_, &header, 0) == static_cast<ssize_t>(bytes.size());
  }

  bool WaitReadable() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
};

std::string Bytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(seed + static_cast<char>(i % 97));
  return bytes;
}

struct Got {
  std::string bytes;
  int from_port = 0;
};

// Reads batches until one comes back short of a full batch (the socket had
// no more); every datagram in order.
std::vector<Got> ReadAll(DatagramReader& reader,
                         int fd,
                         std::vector<DatagramReader::Result>* results) {
  std::vector<Got> got;
  for (;;) {
    const DatagramReader::Result result =
        reader.Read(fd, [&](const Datagram& datagram) {
          const auto* from =
              reinterpret_cast<const sockaddr_in*>(datagram.from);
          got.push_back(
              {std::string(reinterpret_cast<const char*>(datagram.data),
                           datagram.size),
               ntohs(from->sin_port)});
          return true;
        });
    results->push_back(result);
    if (result.slots < reader.batch() || result.error != 0)
      return got;
  }
}

TEST(PelornDatagramReaderTest, SegmentsOfACoalescedBuffer) {
  struct Case {
    size_t size;
    size_t segment;
    std::vector<size_t> pieces;
  };
  const std::vector<Case> cases = {
      {0, 1200, {}},
      {1000, 0, {1000}},     // a plain datagram
      {1000, 1200, {1000}},  // shorter than one segment
      {1200, 1200, {1200}},
      {2400, 1200, {1200, 1200}},  // an exact multiple: no empty piece
      {3601, 1200, {1200, 1200, 1200, 1}},
      {1, 1, {1}},
  };
  for (const Case& c : cases) {
    const std::string bytes = Bytes(c.size, 'a');
    std::vector<size_t> pieces;
    size_t offset = 0;
    ForEachSegment(
        reinterpret_cast<const uint8_t*>(bytes.data()), c.size, c.segment,
        [&](const uint8_t* data, size_t size) {
          EXPECT_EQ(data,
                    reinterpret_cast<const uint8_t*>(bytes.data()) + offset);
          offset += size;
          pieces.push_back(size);
          return true;
        });
    EXPECT_EQ(pieces, c.pieces) << c.size << " by " << c.segment;
  }
  // A false from the callback stops the split.
  const std::string bytes = Bytes(5000, 'a');
  int calls = 0;
  EXPECT_FALSE(ForEachSegment(
      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 1000,
      [&](const uint8_t*, size_t) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

// Datagrams of two senders and a one-byte stray among them come out of one
// batch whole, in order, each with its sender.
TEST(PelornDatagramReaderTest, BatchOfSeveralSendersKeepsEachDatagram) {
  UdpSocket receiver, a, b;
  const std::vector<std::pair<UdpSocket*, std::string>> sent = {
      {&a, Bytes(1200, 'a')}, {&b, Bytes(1, 'x')},    {&a, Bytes(500, 'c')},
      {&b, Bytes(1350, 'd')}, {&a, Bytes(1200, 'e')},
  };
  for (const auto& [from, bytes] : sent)
    ASSERT_TRUE(from->SendTo(receiver, bytes));
  ASSERT_TRUE(receiver.WaitReadable());

  DatagramReader reader(32, 2048);
  std::vector<DatagramReader::Result> results;
  const std::vector<Got> got = ReadAll(reader, receiver.fd(), &results);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].bytes, sent[i].second) << i;
    EXPECT_EQ(got[i].from_port, sent[i].first->port()) << i;
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].datagrams, sent.size());
  EXPECT_EQ(results[0].bytes, 1200u + 1 + 500 + 1350 + 1200);
  EXPECT_EQ(results[0].truncated, 0u);
  EXPECT_EQ(results[0].error, 0);
}

// More datagrams than a batch: the next call goes on where the last ended,
// with every slot's lengths set afresh (the kernel shrinks them).
TEST(PelornDatagramReaderTest, BatchesFollowOneAnother) {
  UdpSocket receiver, sender;
  std::vector<std::string> sent;
  for (int i = 0; i < 7; ++i)
    sent.push_back(Bytes(i % 2 ? 1400 : 90, static_cast<char>('a' + i)));
  for (const auto& bytes : sent)
    ASSERT_TRUE(sender.SendTo(receiver, bytes));
  ASSERT_TRUE(receiver.WaitReadable());

  DatagramReader reader(3, 1500);
  std::vector<DatagramReader::Result> results;
  const std::vector<Got> got = ReadAll(reader, receiver.fd(), &results);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(got[i].bytes, sent[i]) << i;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].slots, 3u);
  EXPECT_EQ(results[1].slots, 3u);
  EXPECT_EQ(results[2].slots, 1u);

  // Nothing waits: no datagram and no error.
  const auto empty = reader.Read(receiver.fd(), [](const Datagram&) {
    ADD_FAILURE() << "no datagram waits";
    return true;
  });
  EXPECT_EQ(empty.slots, 0u);
  EXPECT_EQ(empty.error, 0);
}

// A datagram larger than a slot arrives cut short; it is dropped and
// counted, and the ones around it still come through.
TEST(PelornDatagramReaderTest, DatagramLargerThanASlotIsDropped) {
  UdpSocket receiver, sender;
  ASSERT_TRUE(sender.SendTo(receiver, Bytes(1000, 'a')));
  ASSERT_TRUE(sender.SendTo(receiver, Bytes(3000, 'b')));
  ASSERT_TRUE(sender.SendTo(receiver, Bytes(1500, 'c')));  // exactly a slot
  ASSERT_TRUE(receiver.WaitReadable());

  DatagramReader reader(8, 1500);
  std::vector<DatagramReader::Result> results;
  const std::vector<Got> got = ReadAll(reader, receiver.fd(), &results);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, Bytes(1000, 'a'));
  EXPECT_EQ(got[1].bytes, Bytes(1500, 'c'));
  EXPECT_EQ(results[0].truncated, 1u);
  EXPECT_EQ(results[0].datagrams, 2u);
  EXPECT_EQ(results[0].slots, 3u);
}

// A sender that hands the kernel one buffer to cut into 1200-byte
// datagrams (the last one shorter): with coalescing on, the reader gets it
// as one buffer and splits it; without, the kernel delivers the datagrams
// one by one. Either way the same datagrams come out, twice in a row (the
// second batch finds its control space restored).
TEST(PelornDatagramReaderTest, CoalescedBuffersSplitBySegmentSize) {
  for (const bool gro : {true, false}) {
    SCOPED_TRACE(gro ? "with GRO" : "without GRO");
    UdpSocket receiver, sender;
    DatagramReader reader(4, 65536);
    if (gro) {
      ASSERT_TRUE(reader.EnableGro(receiver.fd()));
    }
    EXPECT_EQ(reader.gro(), gro);
    const std::string first = Bytes(3 * 1200 + 500, 'a');
    const std::string second = Bytes(2 * 1200, 'k');
    for (const std::string* bytes : {&first, &second}) {
      ASSERT_TRUE(sender.SendTo(receiver, *bytes, 1200));
      ASSERT_TRUE(receiver.WaitReadable());
      std::vector<DatagramReader::Result> results;
      std::vector<Got> got = ReadAll(reader, receiver.fd(), &results);
      // Without coalescing, the segments may straddle a batch boundary.
      size_t offset = 0;
      for (const Got& datagram : got) {
        EXPECT_EQ(datagram.bytes, bytes->substr(offset, 1200));
        EXPECT_EQ(datagram.from_port, sender.port());
        offset += datagram.bytes.size();
      }
      EXPECT_EQ(offset, bytes->size());
      EXPECT_EQ(got.size(), (bytes->size() + 1199) / 1200);
      if (gro) {
        EXPECT_EQ(results[0].slots, 1u) << "one coalesced buffer";
      }
    }
  }
}

// A burst that arrives before the reader gets to run waits whole in the
// raised buffer: dropped datagrams would cost the sender a loss recovery.
// The burst is as large as the system's limit lets a raised buffer hold
// (1 MB where it allows megabytes, as here; a default-sized buffer drops
// most of that).
TEST(PelornDatagramReaderTest, RaisedReceiveBufferHoldsABurst) {
  int system_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> system_max;
  ASSERT_GT(system_max, 0);
  UdpSocket receiver, sender;
  const int granted =
      DatagramReader::RaiseReceiveBuffer(receiver.fd(), 4 * 1024 * 1024);
  EXPECT_GE(granted, std::min(4 * 1024 * 1024, system_max));
  const size_t burst = std::min<size_t>(1 << 20, system_max / 2);
  const std::string datagram = Bytes(1300, 'b');
  size_t sent = 0;
  for (; sent * datagram.size() < burst; ++sent)
    ASSERT_TRUE(sender.SendTo(receiver, datagram));
  ASSERT_TRUE(receiver.WaitReadable());
  DatagramReader reader(32, 2048);
  std::vector<DatagramReader::Result> results;
  EXPECT_EQ(ReadAll(reader, receiver.fd(), &results).size(), sent);
}

// A callback that says stop ends the batch: the rest of it is not handed
// on.
TEST(PelornDatagramReaderTest, StopEndsTheBatch) {
  UdpSocket receiver, sender;
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(
        sender.SendTo(receiver, Bytes(100, static_cast<char>('a' + i))));
  ASSERT_TRUE(receiver.WaitReadable());
  DatagramReader reader(8, 2048);
  int calls = 0;
  const auto result =
      reader.Read(receiver.fd(), [&](const Datagram&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.datagrams, 2u);
}

}  // namespace
}  // namespace pelorn::internal

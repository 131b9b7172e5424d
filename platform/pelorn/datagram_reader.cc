#include "datagram_reader.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pelorn::internal {

namespace {

// Room for the one control message this reader asks for (the segment size
// of a coalesced buffer), with margin for the kernel's alignment.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(16);

// The segment size the kernel attached to a coalesced buffer; 0 for a
// single datagram.
size_t SegmentSize(msghdr& header) {
  if (header.msg_controllen == 0)
    return 0;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg;
       cmsg = CMSG_NXTHDR(&header, cmsg)) {
    if (cmsg->cmsg_level == SOL_UDP && cmsg->cmsg_type == UDP_GRO &&
        cmsg->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cmsg), sizeof(size));
      return size > 0 ? static_cast<size_t>(size) : 0;
    }
  }
  return 0;
}

}  // namespace

struct DatagramReader::Slots {
  Slots(size_t batch, size_t slot_size)
      : buffer(new uint8_t[batch * slot_size]),
        iov(batch),
        headers(batch),
        names(batch),
        control(batch * kControlSize) {}
  // Left uninitialised on purpose (see the constructor's comment).
  std::unique_ptr<uint8_t[]> buffer;
  std::vector<iovec> iov;
  std::vector<mmsghdr> headers;
  std::vector<sockaddr_storage> names;
  std::vector<uint8_t> control;
};

DatagramReader::DatagramReader(size_t batch, size_t slot_size)
    : batch_(std::max<size_t>(batch, 1)),
      slot_size_(std::max<size_t>(slot_size, 1)),
      slots_(std::make_unique<Slots>(batch_, slot_size_)) {
  for (size_t i = 0; i < batch_; ++i) {
    slots_->iov[i].iov_base = slots_->buffer.get() + i * slot_size_;
    slots_->iov[i].iov_len = slot_size_;
  }
}

DatagramReader::~DatagramReader() = default;

int DatagramReader::RaiseReceiveBuffer(int fd, int bytes) {
  int granted = 0;
  socklen_t length = sizeof(granted);
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
  // The kernel caps the size at its maximum; never shrink a larger default.
  if (granted < bytes) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    length = sizeof(granted);
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
  }
  return granted;
}

bool DatagramReader::EnableGro(int fd) {
  const int on = 1;
  gro_ = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  return gro_;
}

DatagramReader::Result DatagramReader::Read(
    int fd,
    const std::function<bool(const Datagram&)>& on_datagram) {
  Result result;
  // The kernel rewrites the lengths of every header it fills: set them
  // afresh for each call.
  for (size_t i = 0; i < batch_; ++i) {
    msghdr& header = slots_->headers[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &slots_->names[i];
    header.msg_namelen = sizeof(sockaddr_storage);
    header.msg_iov = &slots_->iov[i];
    header.msg_iovlen = 1;
    header.msg_control = slots_->control.data() + i * kControlSize;
    header.msg_controllen = kControlSize;
    slots_->headers[i].msg_len = 0;
  }
  int received = -1;
  do {
    received = recvmmsg(fd, slots_->headers.data(),
                        static_cast<unsigned>(batch_), MSG_DONTWAIT, nullptr);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      result.error = errno;
    return result;
  }
  result.slots = static_cast<size_t>(received);
  for (size_t i = 0; i < result.slots; ++i) {
    msghdr& header = slots_->headers[i].msg_hdr;
    const size_t length = slots_->headers[i].msg_len;
    if (header.msg_flags & MSG_TRUNC) {
      // Too large for the slot. A coalesced buffer fits a 64 KB slot
      // whole; one cut short in a smaller slot is dropped whole as well, as
      // its last piece cannot be told from a short last segment.
      ++result.truncated;
      continue;
    }
    Datagram datagram;
    datagram.from = &slots_->names[i];
    datagram.from_len = header.msg_namelen;
    const bool go_on = ForEachSegment(
        static_cast<const uint8_t*>(slots_->iov[i].iov_base), length,
        SegmentSize(header), [&](const uint8_t* data, size_t size) {
          datagram.data = data;
          datagram.size = size;
          ++result.datagrams;
          result.bytes += size;
          return on_datagram(datagram);
        });
    if (!go_on) {
      result.stopped = true;
      break;
    }
  }
  return result;
}

}  // namespace pelorn::internal

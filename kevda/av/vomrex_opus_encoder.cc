#include "kevda/av/vomrex_opus_encoder.h"

#include <cstring>

#include "base/log/log_writer.h"
#include "kevda/av/singleton_impl.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda::av {

template class Singleton<OpusEncoderFactory>;

namespace {

constexpr char kAsrOpusBitrateKey[] = "media.asr.opus_enc_bitrate_integer";

uint32_t AsrOpusConfiguredBitrate() {
  NetworkConfigReader* config = QueryNetworkConfigReader();
  const int64_t bitrate =
      config ? config->GetInt64(kAsrOpusBitrateKey,
                                VomrexOpusEncoder::kDefaultBitrate)
             : VomrexOpusEncoder::kDefaultBitrate;
  // Taken as the unsigned 32-bit value the library reads; one it refuses
  // (0, above its range) fails the open, which says so.
  return static_cast<uint32_t>(bitrate);
}

}  // namespace

VomrexOpusEncoder::VomrexOpusEncoder()
    : bitrate_(AsrOpusConfiguredBitrate()),
      buffer_(std::make_unique<uint8_t[]>(kOutputCapacity)) {
  encoder_ = vomrex_opus_encoder_open(kSampleRate, kChannels, bitrate_, 0);
  if (encoder_ == nullptr) {
    KLOG(1) << "[vomrex_opus_encode] open failed, bitrate = " << bitrate_;
    return;
  }
  KLOG(6) << "[vomrex_opus_encode] open success, encoder_ = "
          << static_cast<const void*>(encoder_) << ", bitrate = " << bitrate_;
}

VomrexOpusEncoder::~VomrexOpusEncoder() {
  KLOG(6) << "[vomrex_opus_encode] encoder_ = "
          << static_cast<const void*>(this);
  if (encoder_ != nullptr) {
    vomrex_opus_encoder_close(encoder_);
    encoder_ = nullptr;
  }
}

OpusEncodeResult VomrexOpusEncoder::Encode(const void* pcm, uint32_t size) {
  if (encoder_ == nullptr) {
    KLOG(1) << "[vomrex_opus_encode] encoder_ is null";
    return {};
  }
  std::memset(buffer_.get(), 0, kOutputCapacity);
  uint32_t produced = 0;
  const int32_t ret = vomrex_opus_encode(encoder_, pcm, size, buffer_.get(),
                                         kOutputCapacity, &produced);
  if (ret != VOMREX_OK || produced == 0) {
    KLOG(1) << "[vomrex_opus_encode] failed, enc_ret = " << ret
            << ", opus_len = " << produced << ", origin size = " << size;
    return {};
  }
  return {true, buffer_.get(), produced};
}

std::shared_ptr<VomrexOpusEncoder> OpusEncoderFactory::CreateEncoder() {
  return std::make_shared<VomrexOpusEncoder>();
}

}  // namespace kevda::av

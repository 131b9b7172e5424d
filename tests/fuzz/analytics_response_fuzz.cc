// An answer of the analytics collection server, as it arrives over plain
// TCP: anyone on the path can write it. The first byte picks what the rest
// is:
//   0: the framed answer as sent (mostly not decryptable);
//   1: the inflated ResponseEnvelope, compressed, padded, encrypted and
//      framed here as the server would, so that every layer is reached;
//   2: bytes for the three answer packages' readers directly.
//
// Contract: nothing reads outside the input (the sanitizers watch); every
// status is 0, -3 or -5; reading is deterministic; an answer decodes to a
// result code exactly when its envelope, read on its own, holds a "detail"
// entry that reads as a ResponsePackage, and then to that package's result.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "vinsora_sdk/codec/packages.h"
#include "vinsora_sdk/codec/tlv.h"
#include "vinsora_sdk/transport/envelope.h"
#include "vinsora_sdk/transport/response_for_test.h"

namespace {

constexpr char kKey[] = "F0F1F2F3F4F5F6F7";

bool IsStatus(int status) {
  return status == 0 || status == -3 || status == -5;
}

// The envelope's verdict read directly, without the transport's layers.
bool DirectVerdict(std::string_view envelope_bytes, int32_t* result) {
  vinsora::ResponseEnvelope envelope;
  const int status = envelope.Decode(
      envelope_bytes.data(), static_cast<uint32_t>(envelope_bytes.size()));
  FUZZ_CHECK(IsStatus(status), "envelope status");
  if (status != 0)
    return false;
  std::string_view detail;
  if (envelope.data.Find("detail", &detail) != 0)
    return false;
  vinsora::TlvStream stream;
  stream.Load(detail);
  vinsora::ResponsePackage package;
  const int read = stream.ReadStruct(&package, 0, true);
  FUZZ_CHECK(IsStatus(read), "package status");
  FUZZ_CHECK(stream.position() <= stream.bytes().size(), "position");
  if (read != 0)
    return false;
  *result = package.result;
  return true;
}

void Readers(std::string_view bytes) {
  vinsora::TlvStream stream;
  stream.Load(bytes);
  vinsora::SocketResponsePackage socket_package;
  const int first = socket_package.Read(stream);
  FUZZ_CHECK(IsStatus(first), "socket package status");
  FUZZ_CHECK(stream.position() <= bytes.size(), "position");
  stream.Rewind();
  vinsora::SocketResponsePackage again;
  FUZZ_CHECK(again.Read(stream) == first, "deterministic");
  FUZZ_CHECK(again.body.view() == socket_package.body.view(), "same body");

  stream.Rewind();
  vinsora::ResponsePackage package;
  FUZZ_CHECK(IsStatus(stream.ReadStruct(&package, 0, false)), "struct");
  FUZZ_CHECK(stream.position() <= bytes.size(), "position");
  int32_t result = 0;
  DirectVerdict(bytes, &result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t mode = input.Byte() % 3;
  const std::string_view rest = input.Rest();
  int32_t result = 0;
  switch (mode) {
    case 0: {
      const bool parsed = vinsora::ParseResponseWithKey(rest, kKey, &result);
      int32_t again = 0;
      FUZZ_CHECK(vinsora::ParseResponseWithKey(rest, kKey, &again) == parsed,
                 "deterministic");
      FUZZ_CHECK(!parsed || again == result, "same result");
      FUZZ_CHECK(!parsed || rest.size() > 4, "too short to parse");
      break;
    }
    case 1: {
      std::string body = vinsora::GzipCompress(rest);
      vinsora::PadPkcs7(&body);
      std::string encrypted;
      FUZZ_CHECK(vinsora::AesCbcEncrypt(&encrypted, body, kKey, kKey),
                 "encrypt");
      const std::string response = vinsora::test::FrameResponseBody(encrypted);
      if (response.empty())
        break;  // larger than a frame can state
      const bool parsed =
          vinsora::ParseResponseWithKey(response, kKey, &result);
      int32_t direct = 0;
      const bool expected = DirectVerdict(rest, &direct);
      FUZZ_CHECK(parsed == expected, "layers change the verdict");
      FUZZ_CHECK(!parsed || result == direct, "layers change the result");
      break;
    }
    default:
      Readers(rest);
  }
  return 0;
}

// The messages the analytics client exchanges with its collection server.
// A request is a SocketRequestPackage whose body, once decrypted and
// inflated, is a RequestPackage carrying encoded EventRecords; an answer is
// a SocketResponsePackage whose body opens to a ResponseEnvelope, whose data
// map's entry "detail" is a ResponsePackage with the server's verdict.
//
// Only the directions the client uses exist: the request types are written,
// the answer types are read.
#pragma once

#include <cstdint>

#include "vinsora_sdk/codec/tlv.h"

namespace vinsora {

class EventRecord : public TlvStruct {
 public:
  EventRecord() : TlvStruct("event.EventRecord") {}
  int Write(TlvStream& stream) const override;
  int Read(TlvStream&) override { return kTlvArgumentError; }

  TlvBuffer reserved0;
  TlvBuffer reserved1;
  TlvBuffer reserved2;
  TlvBuffer eventCode;
  int32_t reserved4 = 0;
  TlvMap params{"string", "string"};
  TlvBuffer reserved6;
  int64_t eventTime = 0;
  bool reserved8 = true;
  int16_t reserved9 = 1;
  TlvBuffer reserved10;
};

class RequestPackage : public TlvStruct {
 public:
  RequestPackage() : TlvStruct("common.RequestPackage") {}
  int Write(TlvStream& stream) const override;
  int Read(TlvStream&) override { return kTlvArgumentError; }

  int32_t platformCode = 0;
  TlvBuffer appKey;
  TlvBuffer appVersion;
  TlvBuffer sdkVersion;
  TlvArray events{"event.EventRecord"};
  TlvBuffer reserved5;
  TlvMap reserved6{"string", "string"};
  TlvBuffer osName;
  TlvBuffer osVersion;
  TlvBuffer reserved9;
  TlvBuffer platformName;
};

class SocketRequestPackage : public TlvStruct {
 public:
  SocketRequestPackage() : TlvStruct("common.SocketRequestPackage") {}
  int Write(TlvStream& stream) const override;
  int Read(TlvStream&) override { return kTlvArgumentError; }

  TlvMap headers{"string", "string"};
  TlvBuffer body;
};

class SocketResponsePackage : public TlvStruct {
 public:
  SocketResponsePackage() : TlvStruct("common.SocketResponsePackage") {}
  int Write(TlvStream&) const override { return kTlvArgumentError; }
  int Read(TlvStream& stream) override;

  int32_t reserved0 = 0;
  TlvMap headers{"string", "string"};
  TlvBuffer body;
  TlvBuffer reserved3;
};

// A packet of its own: four bytes of length, then fields from tag 1 on.
class ResponseEnvelope {
 public:
  int Decode(const void* bytes, uint32_t n);

  uint32_t length_prefix = 0;
  int16_t reserved1 = 2;
  int8_t reserved2 = 0;
  int32_t reserved3 = 0;
  int32_t reserved4 = 0;
  TlvBuffer reserved5;
  TlvBuffer reserved6;
  TlvBuffer payload;
  int32_t reserved8 = 0;
  TlvMap reserved9{"string", "string"};
  TlvMap reserved10{"string", "string"};
  TlvMap data{"string", "map<string,list<char>>"};
};

class ResponsePackage : public TlvStruct {
 public:
  ResponsePackage() : TlvStruct("common.ResponsePackage") {}
  int Write(TlvStream&) const override { return kTlvArgumentError; }
  int Read(TlvStream& stream) override;

  int32_t result = 0;
  TlvBuffer reserved1;
  int64_t reserved2 = 0;
  TlvBuffer reserved3;
};

}  // namespace vinsora

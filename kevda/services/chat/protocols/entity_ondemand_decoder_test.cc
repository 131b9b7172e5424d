#include "kevda/services/chat/protocols/entity_ondemand_decoder.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/services/chat/protocols/entity_events_for_test.h"
#include "kevda/services/chat/protocols/entity_json_value_decoder.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/chat/protocols/entity_record_compare_for_test.h"

namespace kevda {
namespace {

// The data of every event of the recorded answers that the chat stream
// reads as an entity.
std::vector<std::string> RecordedEvents() {
  std::vector<std::string> events;
  for (const char* name : {"answer.txt", "cut.txt", "error_event.txt"}) {
    std::ifstream in(std::string(TAVELIN_SOURCE_DIR) +
                     "/tests/fixtures/chat_stream/" + name);
    EXPECT_TRUE(in) << name;
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("data: {", 0) == 0)
        events.push_back(line.substr(6));
    }
  }
  return events;
}

// Every member name a type reads, and values of every JSON kind and range.
const char* const kTypes[] = {
    "text",      "think",      "step",       "security", "continue_step",
    "deleteMsg", "deepSearch", "searchGuid", "image",    "replace",
    "meta",      "tips",       "Text",       ""};
const char* const kKeys[] = {"type",
                             "msg",
                             "content",
                             "status",
                             "iconType",
                             "deleteIndexList",
                             "contents",
                             "docs",
                             "url",
                             "fileName",
                             "size",
                             "width",
                             "height",
                             "mediaId",
                             "chatRecordId",
                             "docType",
                             "extra",
                             "replace",
                             "messageId",
                             "index",
                             "replyId",
                             "replyIndex",
                             "traceId",
                             "guideId",
                             "ic",
                             "unSupportRepeat",
                             "pluginID",
                             "stopReason",
                             "moderationLevel",
                             "requireLogin",
                             "loginTips",
                             "endConv",
                             "buttonAttr",
                             "humanButtonAttr",
                             "revokeQAPair",
                             "tipsType",
                             "securityTips",
                             "modelErrorCode",
                             "modelErrorMsg",
                             "unknown"};
const char* const kValues[] = {
    R"("s")",
    R"("")",
    R"("12")",
    R"("\u00e9\ud83d\ude42\u0000")",
    "0",
    "-0",
    "7",
    "-7",
    "1.5",
    "1e2",
    "0e0",
    "2.0",
    "9223372036854775807",
    "-9223372036854775808",
    "9223372036854775808",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775809",
    "123456789012345678901234567890",
    "1e400",
    "true",
    "false",
    "null",
    "[]",
    "{}",
    R"([1,"2",3.5,null,-4,{"a":1},[5],18446744073709551615])",
    R"([{"componentId":"c","msg":"m","toolCallName":"t","state":3},
        {"docId":"d","state":"4"},7,"x",{"docId":5},{}])",
    R"({"id":"i","display":"d","status":9,"docId":"x","msg":"m"})",
    R"({"id":1,"display":null,"status":"9"})",
    R"({"a":{"b":[1,{"c":"d"}]},"a":2})",
    R"({"n":123456789012345678901234})",
};

// Text that is not JSON, or JSON at the edges of what is read.
const std::vector<std::string>& HostileTexts() {
  static const std::vector<std::string> texts = {
      "",
      "   ",
      "{",
      "}",
      "{}",
      " \n\t\r{\"type\":\"text\",\"msg\":\"a\"} \n\t\r",
      "[1,2]",
      "\"text\"",
      "1",
      "null",
      "nul",
      "true",
      "not json",
      // Duplicate keys: the first place, the last value.
      R"({"type":"text","msg":"a","msg":"b"})",
      R"({"type":"text","msg":"a","msg":1})",
      R"({"type":"text","msg":1,"msg":"a"})",
      R"({"type":"meta","type":"text","msg":"x"})",
      R"({"type":"text","type":5,"msg":"x"})",
      R"({"type":"deleteMsg","deleteIndexList":[1],"deleteIndexList":"x"})",
      R"({"type":"deleteMsg","deleteIndexList":[1],"deleteIndexList":[2,3]})",
      R"({"type":"deepSearch","contents":[{"msg":"a","msg":"b","state":1,
          "state":"2"}],"contents":[{"msg":"c"}]})",
      R"({"type":"searchGuid","docs":[{"docId":"a","docId":7}]})",
      R"({"type":"replace","replace":{"id":"a","id":"b"},"replace":7})",
      R"({"type":"replace","replace":7,"replace":{"id":"a","id":"b"}})",
      R"({"type":"meta","buttonAttr":{"a":1,"a":2,"b":[]},"buttonAttr":[1]})",
      // Keys and values written with escapes.
      R"({"ty\u0070e":"te\u0078t","m\u0073g":"\/\b\f\n\r\t\\\""})",
      R"({"type":"text","msg":"\u0000\u001f\u007f\uffff"})",
      R"({"a\"b":1,"\\":2,"type":"text","msg\u0000":"x","msg":"y"})",
      R"({"type":"deepSearch","contents":[{"m\u0073g":"x","\"":1}]})",
      R"({"type":"searchGuid","docs":[{"doc\u0049d":"d"}]})",
      // Escapes of lone surrogates and other broken strings.
      R"({"type":"text","msg":"\ud800"})",
      R"({"type":"text","msg":"\udc00"})",
      R"({"type":"text","msg":"\ud800\u0041"})",
      R"({"type":"text","msg":"\x"})",
      R"({"type":"text","msg":"\u12"})",
      "{\"type\":\"text\",\"msg\":\"a\x01\"}",
      "{\"type\":\"text\",\"msg\":\"a\tb\"}",
      "{\"type\":\"text\",\"msg\":\"a\nb\"}",
      // Bytes that are not UTF-8: in a value, a key, an unread member.
      "{\"type\":\"text\",\"msg\":\"\xff\"}",
      "{\"type\":\"text\",\"m\xc3\":\"x\"}",
      "{\"type\":\"text\",\"other\":\"\xc0\xaf\"}",
      "{\"type\":\"text\",\"other\":\"\xed\xa0\x80\"}",
      "{\"type\":\"text\",\"other\":\"\xf4\x90\x80\x80\"}",
      "{\"type\":\"text\",\"msg\":\"\xe4\xbd\"}",
      // Syntax faults anywhere, read or not.
      R"({"type":"text","msg":"a",})",
      R"({"type":"text","msg":"a"} x)",
      R"({"type":"text","msg":"a"}{})",
      R"({"type":"text","msg":"a"},)",
      R"({"type":"text","msg":"a"}])",
      R"({"type":"text","msg":"a"}})",
      R"({"type":"text","msg" "a"})",
      R"({"type":"text" "msg":"a"})",
      R"({"type":"text",msg:"a"})",
      R"({'type':'text'})",
      R"({"type":"text","x":[1,2,]})",
      R"({"type":"text","x":[1 2]})",
      R"({"type":"text","x":{"a":1,}})",
      R"({"type":"text","x":{"a"}})",
      R"({"type":"text","x":tru})",
      R"({"type":"text","x":nul})",
      R"({"type":"text","x":nullx})",
      R"({"type":"text","x":truefalse})",
      R"({"type":"text","x":/* c */1})",
      R"({"type":"text","x":NaN})",
      R"({"type":"text","x":Infinity})",
      R"({"type":"think","status":01})",
      R"({"type":"think","status":+1})",
      R"({"type":"think","status":.5})",
      R"({"type":"think","status":1.})",
      R"({"type":"think","status":1e})",
      R"({"type":"think","status":-})",
      R"({"type":"think","status":0x10})",
      R"({"type":"think","status":1x})",
      R"({"type":"think","status":1"a"})",
      R"({"type":"think","status":"a"1})",
      R"({"type":"meta","buttonAttr":{"a":1,}})",
      R"({"type":"meta","buttonAttr":[1,2})",
      R"({"type":"meta","buttonAttr":"x"y})",
      R"({"type":"meta","buttonAttr":tru})",
      R"({"type":"meta","buttonAttr":1e400})",
      R"({"type":"meta","buttonAttr":{"n":123456789012345678901234}})",
      R"({"type":"meta","buttonAttr":"\ud800"})",
      R"({"type":"meta","buttonAttr" : { "show" : true } , "ic" : 1 })",
      R"({"type":"meta","humanButtonAttr":null,"buttonAttr":"text"})",
      R"({"type":"replace","replace":[{"id":"x"}]})",
      R"({"type":"replace","replace":"x"})",
      R"({"type":"replace","replace":null})",
      R"({"type":"text","big":123456789012345678901234567890,"msg":"a"})",
      R"({"type":"text","big":-123456789012345678901234567890,"msg":"a"})",
      R"({"type":"text","big":1e400,"msg":"a"})",
      R"({"type":"text","msg":"a","big":)" + std::string(400, '9') + "}",
  };
  return texts;
}

// `value` inside `depth` arrays.
std::string Nested(int depth, const std::string& value) {
  return std::string(depth, '[') + value + std::string(depth, ']');
}

// Documents that reach the nesting limit in every kind of member.
std::vector<std::string> DeepTexts() {
  std::vector<std::string> texts;
  for (int depth : {509, 510, 511, 512, 513, 600}) {
    texts.push_back(R"({"type":"text","msg":"a","x":)" + Nested(depth, "1") +
                    "}");
    texts.push_back(R"({"type":"meta","buttonAttr":)" + Nested(depth, "{}") +
                    "}");
    texts.push_back(R"({"type":"replace","replace":{"a":)" +
                    Nested(depth, "null") + "}}");
    texts.push_back(R"({"type":"deleteMsg","deleteIndexList":)" +
                    Nested(depth, "2") + "}");
    texts.push_back(R"({"type":"deepSearch","contents":[{"msg":)" +
                    Nested(depth, "\"m\"") + "}]}");
    texts.push_back(R"({"type":"searchGuid","docs":)" +
                    Nested(depth, R"({"docId":"d"})") + "}");
    std::string objects = "1";
    for (int i = 0; i < depth; ++i)
      objects = R"({"type":)" + objects + "}";
    texts.push_back(objects);
  }
  return texts;
}

// The log text of what `decode` writes, without each line's time and
// place.
template <typename Decode>
std::string LogOf(const test::LogCaptureForTest& log,
                  size_t& seen,
                  Decode decode) {
  decode();
  std::string text = log.Text();
  std::string added = text.substr(seen);
  seen = text.size();
  std::string messages;
  std::istringstream lines(added);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t message = line.find("] ");
    messages += (message == std::string::npos ? line : line.substr(message));
    messages += '\n';
  }
  return messages;
}

// The product's reading against the JsonValue one: the same class, the same
// field values, the same log lines.
// `log` may be null: the log lines are not compared then.
void ExpectSameAsJsonValueReading(const std::string& json,
                                  const test::LogCaptureForTest* log) {
  SCOPED_TRACE(json.size() > 300 ? json.substr(0, 300) + "..." : json);
  std::unique_ptr<BaseEntityObject> expected;
  std::unique_ptr<BaseEntityObject> got;
  if (log) {
    size_t seen = log->Text().size();
    const std::string expected_log =
        LogOf(*log, seen, [&] { expected = DecodeEntityFromJsonValue(json); });
    const std::string got_log = LogOf(
        *log, seen, [&] { got = BaseEntityObject::CreateFromJson(json); });
    EXPECT_EQ(got_log, expected_log);
  } else {
    expected = DecodeEntityFromJsonValue(json);
    got = BaseEntityObject::CreateFromJson(json);
  }
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(test::RecordDifference(*expected, *got), "");
  // What the On-Demand reading settles itself, it reads as the JsonValue
  // reading does.
  if (std::unique_ptr<BaseEntityObject> on_demand =
          DecodeEntityOnDemand(json)) {
    EXPECT_EQ(test::RecordDifference(*expected, *on_demand), "");
  }
}

TEST(EntityOnDemandDecoderTest, ReadsRecordedAndFullEventsItself) {
  std::vector<std::string> events = RecordedEvents();
  ASSERT_GE(events.size(), 15u);
  events.insert(events.end(), FullEntityEvents().begin(),
                FullEntityEvents().end());
  for (const std::string& json : events) {
    SCOPED_TRACE(json);
    // Not left to the JsonValue reading: the fast road is the one taken.
    std::unique_ptr<BaseEntityObject> object = DecodeEntityOnDemand(json);
    ASSERT_NE(object, nullptr);
    std::unique_ptr<BaseEntityObject> expected =
        DecodeEntityFromJsonValue(json);
    EXPECT_EQ(test::RecordDifference(*expected, *object), "");
  }
}

// Exit handlers run after the thread's own objects are gone; an event read
// from one is still read.
TEST(EntityOnDemandDecoderTest, ReadsWhileTheProcessEnds) {
  EXPECT_EXIT(
      {
        static const std::string* const event =
            new std::string(RecordedEvents().front());
        // The thread's state exists before the exit begins.
        if (DecodeEntityOnDemand(*event) == nullptr)
          std::_Exit(1);
        std::atexit([] {
          const std::unique_ptr<BaseEntityObject> expected =
              DecodeEntityFromJsonValue(*event);
          for (int i = 0; i < 3; ++i) {
            const std::unique_ptr<BaseEntityObject> read =
                DecodeEntityOnDemand(*event);
            if (read == nullptr ||
                !test::RecordDifference(*expected, *read).empty()) {
              std::_Exit(2);
            }
          }
          std::_Exit(7);
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(EntityOnDemandDecoderTest, AgreesWithTheJsonValueReadingOnHostileText) {
  test::LogCaptureForTest capture;
  const test::LogCaptureForTest* log = &capture;
  for (const std::string& json : HostileTexts())
    ExpectSameAsJsonValueReading(json, log);
  for (const std::string& json : DeepTexts())
    ExpectSameAsJsonValueReading(json, log);
  // Many members, so that a repeated key is found by hashing.
  std::string wide = R"({"type":"text")";
  for (int i = 0; i < 100; ++i)
    wide += ",\"k" + std::to_string(i % 50) + "\":" + std::to_string(i);
  wide += R"(,"msg":"a","msg":"b"})";
  ExpectSameAsJsonValueReading(wide, log);
  // A message far larger than the parser keeps between documents.
  ExpectSameAsJsonValueReading(
      R"({"type":"text","msg":")" + std::string(3 << 20, 'x') + "\"}", log);
}

TEST(EntityOnDemandDecoderTest, AgreesOnEveryMemberWithEveryKindOfValue) {
  for (const char* type : kTypes) {
    for (const char* key : kKeys) {
      for (const char* value : kValues) {
        ExpectSameAsJsonValueReading(std::string(R"({"type":")") + type +
                                         R"(",")" + key + "\":" + value + "}",
                                     nullptr);
        // The member before the type, and a later type repeating it.
        ExpectSameAsJsonValueReading(std::string("{\"") + key + "\":" + value +
                                         R"(,"type":")" + type + "\"}",
                                     nullptr);
      }
    }
  }
}

TEST(EntityOnDemandDecoderTest, AgreesOnEveryCutOfAnEvent) {
  std::vector<std::string> events = RecordedEvents();
  events.insert(events.end(), FullEntityEvents().begin(),
                FullEntityEvents().end());
  for (const std::string& json : events) {
    for (size_t size = 0; size < json.size(); ++size)
      ExpectSameAsJsonValueReading(json.substr(0, size), nullptr);
  }
}

// Flat objects, nearly every event of an answer: every kind of scalar in
// every kind of member, spaces, the short escapes, repeated keys.
const std::vector<std::string>& FlatTexts() {
  static const std::vector<std::string> texts = {
      "{}",
      " \n\t\r{ \"type\" : \"text\" , \"msg\" : \"a\" } \n\t\r",
      R"({"type":"text","msg":"\/\b\f\n\r\t\\\"","index":1})",
      R"({"type":"text","msg":"\\","msg":"x\"y"})",
      R"({"type":"text","msg":"a","msg":1})",
      R"({"type":"text","msg":1,"msg":"a"})",
      R"({"type":"text","type":5,"msg":"x"})",
      R"({"type":null,"msg":"x"})",
      R"({"msg":"x","type":"think","content":"c","status":-12})",
      R"({"type":"think","status":999999999999999999})",
      R"({"type":"think","status":-999999999999999999})",
      R"({"type":"think","status":0,"status":true})",
      R"({"type":"think","status":"3"})",
      R"({"type":"continue_step","msg":"go","iconType":null})",
      R"({"type":"meta","endConv":true,"requireLogin":false,"ic":7,
          "unSupportRepeat":1,"revokeQAPair":"true","messageId":"m"})",
      R"({"type":"image","url":"u","size":1,"width":2,"height":3,
          "mediaId":"m","chatRecordId":"c","docType":"png","extra":"",
          "fileName":"f"})",
      R"({"type":"tips","msg":"x"})",
      R"({"type":"Text","msg":"x"})",
      R"({"type":"","msg":"x"})",
      R"({"a\"b":1,"\\":2,"":null,"x":true,"y":false,"type":"step",
          "msg":"s"})",
      // Text past the scanning steps, bytes beyond ASCII in it.
      R"({"type":"text","msg":")" + std::string(100, 'x') + R"("})",
      "{\"type\":\"text\",\"msg\":"
      "\"\xc3\xa9\xe4\xbd\xa0\xf0\x9f\x99\x82\x7f\"}",
      "{\"type\":\"text\",\"m\xc3\xa9\":\"x\",\"msg\":\"\xf4\x8f\xbf\xbf\"}",
  };
  return texts;
}

// Texts beside them: containers, other numbers, "\u" escapes, faults.
const std::vector<std::string>& NotFlatTexts() {
  static const std::vector<std::string> texts = {
      "",
      "[]",
      R"("text")",
      R"({"type":"text","msg":"\u0041"})",
      R"({"type":"text","m\u0073g":"a"})",
      R"({"type":"think","status":1234567890123456789})",
      R"({"type":"think","status":-0})",
      R"({"type":"think","status":1.0})",
      R"({"type":"think","status":1e2})",
      R"({"type":"think","status":01})",
      R"({"type":"text","x":[]})",
      R"({"type":"text","x":{}})",
      R"({"type":"replace","replace":"x"})",
      R"({"type":"meta","buttonAttr":null})",
      R"({"type":"deleteMsg","deleteIndexList":1})",
      R"({"type":"deepSearch","contents":null})",
      R"({"type":"searchGuid","docs":"d"})",
      R"({"type":"text","msg":"a",})",
      R"({"type":"text","msg":"a"} x)",
      R"({"type":"text","msg":"a"}{})",
      R"({"type":"text","msg" "a"})",
      R"({"type":"text",msg:"a"})",
      R"({"type":"text","x":tru})",
      R"({"type":"text","x":nullx})",
      R"({"type":"text","x":1x})",
      R"({"type":"text","msg":"\x"})",
      R"({"type":"text","msg":"a)",
      "{\"type\":\"text\",\"msg\":\"a\tb\"}",
      "{\"type\":\"text\",\"msg\":\"\xff\"}",
      "{\"type\":\"text\",\"msg\":\"\xc0\xaf\"}",
      "{\"type\":\"text\",\"msg\":\"\xed\xa0\x80\"}",
      "{\"type\":\"text\",\"msg\":\"\xf4\x90\x80\x80\"}",
      "{\"type\":\"text\",\"msg\":\"\xe4\xbd\"}",
      "{\"type\":\"text\",\"m\xc3\":\"x\"}",
      "{\"type\":\"text\"}\xc3\xa9",
  };
  return texts;
}

TEST(EntityOnDemandDecoderTest, OnDemandReadingSettlesFlatTextsItself) {
  test::LogCaptureForTest capture;
  for (const std::string& json : FlatTexts()) {
    SCOPED_TRACE(json);
    std::unique_ptr<BaseEntityObject> object = DecodeEntityOnDemand(json);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(test::RecordDifference(*DecodeEntityFromJsonValue(json), *object),
              "");
    ExpectSameAsJsonValueReading(json, &capture);
  }
  for (const std::string& json : NotFlatTexts()) {
    SCOPED_TRACE(json);
    ExpectSameAsJsonValueReading(json, &capture);
  }
  // The recorded events are read without the JsonValue reading.
  for (const std::string& json : RecordedEvents()) {
    EXPECT_NE(DecodeEntityOnDemand(json), nullptr) << json;
  }
}

// Every special byte and every sequence beyond ASCII, well-formed or not,
// at every place of a message longer than two of the reading's steps of 16
// bytes, so that each falls on every side of a step's edge.
TEST(EntityOnDemandDecoderTest, AgreesWithSpecialBytesAtEveryPlaceOfAString) {
  const std::vector<std::string> pieces = {"\"",
                                           "\\",
                                           "\\\"",
                                           "\\n",
                                           "\\u00e9",
                                           "\x01",
                                           "\x1f",
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xe4\xbd\xa0",
                                           "\xf0\x9f\x99\x82",
                                           "\xc3",
                                           "\xe4\xbd",
                                           "\xf0\x9f\x99",
                                           "\x80",
                                           "\xc0\xaf",
                                           "\xed\xa0\x80",
                                           "\xf4\x90\x80\x80"};
  for (const std::string& piece : pieces) {
    for (size_t at = 0; at <= 40; ++at) {
      std::string msg(40, 'a');
      msg.insert(at, piece);
      ExpectSameAsJsonValueReading(
          R"({"type":"text","msg":")" + msg + R"(","index":7})", nullptr);
      // The key too.
      ExpectSameAsJsonValueReading(
          R"({"type":"text",")" + msg + R"(":1,"msg":"m"})", nullptr);
    }
  }
}

// Integers of every length to past what the one-pass reading takes, with a
// sign, a leading zero and whatever may follow a number, at the text's end
// (within its last eight bytes) and before another member.
TEST(EntityOnDemandDecoderTest, ReadsIntegersOfEveryLengthWhereverTheyStand) {
  const std::string digits = "9876543210987654321098";
  std::vector<std::string> numbers = {"0",   "-0", "00",  "-00",
                                      "0.0", "-",  "--1", "+1"};
  for (size_t length = 1; length <= digits.size(); ++length) {
    for (const char* sign : {"", "-"}) {
      for (const char* lead : {"", "0"}) {
        for (const char* after : {"", ".5", "e1", "E1", "x", "\"\""}) {
          numbers.push_back(sign + (lead + digits.substr(0, length)) + after);
        }
      }
    }
  }
  for (const std::string& number : numbers) {
    const std::string texts[] = {
        R"({"type":"think","status":)" + number + "}",
        R"({"type":"think","status":)" + number + R"(,"content":"c"})",
        R"({"ic":)" + number + "}",
    };
    for (const std::string& json : texts) {
      ExpectSameAsJsonValueReading(json, nullptr);
      // An integer of at most 18 digits, written as JSON writes it, is
      // settled by the On-Demand reading itself.
      const bool negative = number[0] == '-';
      const std::string_view unsigned_part =
          std::string_view(number).substr(negative ? 1 : 0);
      const bool plain =
          !unsigned_part.empty() && unsigned_part.size() <= 18 &&
          unsigned_part.find_first_not_of("0123456789") == std::string::npos &&
          (unsigned_part[0] != '0' || (unsigned_part == "0" && !negative));
      if (plain) {
        EXPECT_NE(DecodeEntityOnDemand(json), nullptr) << json;
      }
    }
  }
}

// Sequences beyond ASCII, well-formed or not, in strings of every length up
// to past two vector steps: after plain text, after another sequence and
// after an escape (which moves the string into the unescaped buffer), in a
// member near the end of the text and in one far from it. The On-Demand
// reading must settle exactly the well-formed ones.
TEST(EntityOnDemandDecoderTest, ChecksUtf8OfStringsOfEveryLength) {
  struct Piece {
    const char* bytes;
    bool valid;
  };
  const Piece pieces[] = {
      {"\xc2\x80", true},          // U+0080, the first of two bytes
      {"\xdf\xbf", true},          // U+07FF, the last of two bytes
      {"\xe0\xa0\x80", true},      // U+0800, the first of three
      {"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},      // U+E000, just above them
      {"\xef\xbf\xbf", true},      // U+FFFF
      {"\xf0\x90\x80\x80", true},  // U+10000, the first of four
      {"\xf0\x9f\x99\x82", true},  // an emoji
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last
      {"\x80", false},             // a continuation byte alone
      {"\xbf", false},
      {"\xc0\xaf", false},  // overlong two-byte forms
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},  // overlong three-byte form
      {"\xed\xa0\x80", false},  // surrogates
      {"\xed\xbf\xbf", false},
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte form
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xc3", false},  // cut short
      {"\xe4\xbd", false},
      {"\xf0\x9f\x99", false},
      {"\xc3\x41", false},  // ASCII where a continuation belongs
      {"\xe4\x41\x80", false},
      {"\xf0\x9f\x41\x82", false},
      {"\xc3\xa9\xa9", false},  // one continuation too many
  };
  const std::string far(40, 'z');
  for (const Piece& piece : pieces) {
    for (const char* before : {"", "\xc3\xa9", "\\n"}) {
      for (size_t plain = 0; plain <= 32; ++plain) {
        const std::string msg = before + std::string(plain, 'a') + piece.bytes +
                                std::string(plain % 3, 'b');
        for (const std::string& json :
             {R"({"type":"text","msg":")" + msg + R"(","index":7})",
              R"({"type":"text","msg":")" + msg + R"(","x":")" + far +
                  R"("})"}) {
          SCOPED_TRACE(testing::PrintToString(json));
          EXPECT_EQ(DecodeEntityOnDemand(json) != nullptr, piece.valid);
          ExpectSameAsJsonValueReading(json, nullptr);
        }
      }
    }
  }
}

// Escapes at every place of strings up to past two vector steps, alone and
// in runs, with text of each kind between them.
TEST(EntityOnDemandDecoderTest, UnescapesAtEveryPlaceOfAString) {
  const char* const escapes[] = {"\\n", "\\\"", "\\\\", "\\/\\t", "\\n\\n\\n"};
  const char* const between[] = {"a", "\xc3\xa9", "\xe4\xbd\xa0x"};
  for (const char* escape : escapes) {
    for (const char* text : between) {
      for (size_t at = 0; at <= 34; ++at) {
        std::string msg;
        while (msg.size() < at)
          msg += text;
        msg += escape;
        for (size_t after = 0; after < at % 19; ++after)
          msg += after % 7 == 6 ? std::string(escape) : std::string(text);
        const std::string json =
            R"({"type":"text","msg":")" + msg + R"(","index":7})";
        SCOPED_TRACE(json);
        std::unique_ptr<BaseEntityObject> read = DecodeEntityOnDemand(json);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(
            test::RecordDifference(*DecodeEntityFromJsonValue(json), *read),
            "");
        // Cut before its closing quote, and a control character in place of
        // the text after the escape: both read as the JsonValue reading
        // reads them.
        ExpectSameAsJsonValueReading(R"({"type":"text","msg":")" + msg,
                                     nullptr);
        std::string control = msg;
        control.back() = '\x01';
        ExpectSameAsJsonValueReading(
            R"({"type":"text","msg":")" + control + "\"}", nullptr);
      }
    }
  }
}

// Several strings with escapes in one document, each short enough to be
// read within 32 bytes or going on past them, with the escape at the edge
// of those 32 bytes or beyond it, in every order: the unescaped strings of
// one document share a buffer, which those read past their 32 bytes fill
// from a copy of the text made at the first of them.
TEST(EntityOnDemandDecoderTest, UnescapesSeveralStringsOfADocument) {
  const std::string long_text = "0123456789abcdefghij\xc3\xa9klmnopqrstuvwxyz";
  const std::string strings[] = {
      "a\\nb",
      "\xe4\xbd\xa0\\\"",
      std::string(30, 'x') + "\\n",
      std::string(31, 'x') + "\\t" + "y",
      long_text + "\\/" + long_text,
      "\\n" + long_text + long_text,
      "plain \xf0\x9f\x99\x82",
      "bad \\u00e9",
      "bad \xc3",
  };
  for (const std::string& first : strings) {
    for (const std::string& second : strings) {
      for (const std::string& third : {strings[0], strings[4]}) {
        ExpectSameAsJsonValueReading(R"({"type":"meta","messageId":")" + first +
                                         R"(","replyId":")" + second +
                                         R"(","traceId":")" + third + R"("})",
                                     nullptr);
      }
    }
  }
}

// A stream's kept records: every event read into a record refilled after
// another one must give what a fresh reading gives, whatever came before
// (another type, the same type with more members or longer strings, a text
// no reading accepts, a text only the JsonValue reading settles).
}  // namespace
}  // namespace kevda

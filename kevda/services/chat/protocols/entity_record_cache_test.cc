// The record cache of the chat stream's entity reading: records given back
// are reused, refilled records read as fresh ones whatever their users did
// to them, and a record is reused only by its own class.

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

TEST(EntityRecordCacheTest, RefilledRecordsEqualFreshOnesAfterAnyEvent) {
  std::vector<std::string> texts = FullEntityEvents();
  const std::vector<std::string> more = {
      // The same types with fewer members and shorter strings than above.
      R"({"type":"text","msg":"a"})",
      R"({"type":"text"})",
      R"({"type":"think"})",
      R"({"type":"continue_step","iconType":"2"})",
      R"({"type":"deleteMsg","deleteIndexList":"x"})",
      R"({"type":"deepSearch","contents":[]})",
      R"({"type":"searchGuid"})",
      R"({"type":"image","url":"u"})",
      R"({"type":"replace","replace":{"id":"r2"}})",
      R"({"type":"replace"})",
      R"({"type":"meta","ic":1})",
      // Escapes, which the flat reading unescapes into its own buffer.
      R"({"type":"text","msg":"line\none \"two\""})",
      // Faults: no reading accepts them.
      R"({"type":"text","msg":"cut)",
      "{not json}",
      "",
      R"({"type":"text","msg":"a"} trailing)",
      // Left to the JsonValue reading: a number beyond 64 bits.
      R"({"type":"meta","index":123456789012345678901234567890})",
      // A type without a class, and a record's type text repeated.
      R"({"type":"tips","msg":"x"})",
      R"({"type":"unknown","msg":"y"})",
      R"({"type":"text","type":"step","msg":"z"})",
      // Larger than the cache keeps a record grown by.
      R"({"type":"text","msg":")" + std::string(100 << 10, 'x') + "\"}",
      // Escapes in a text larger than the reader keeps its buffer for.
      R"({"type":"text","msg":")" + std::string(2 << 20, 'y') + "\\n\"}",
  };
  texts.insert(texts.end(), more.begin(), more.end());
  EntityRecordCache cache;
  for (const std::string& before : texts) {
    for (const std::string& json : texts) {
      SCOPED_TRACE(before.substr(0, 80) + " then " + json.substr(0, 80));
      cache.Read(before);
      const BaseEntityObject& got = cache.Read(json);
      std::unique_ptr<BaseEntityObject> expected =
          DecodeEntityFromJsonValue(json);
      EXPECT_EQ(test::RecordDifference(*expected, got), "");
    }
  }
}

// The keys of one event are matched against those at the same places of
// the event before: a key that differs from it in any byte, is spelled with
// spaces or escapes, or moved to another place, is still read as itself.
TEST(EntityRecordCacheTest,
     KeysThatDifferFromTheLastEventsAreReadAsThemselves) {
  const std::vector<std::string> texts = {
      R"({"type":"text","msg":"a","index":1})",
      R"({"type":"text","msg":"a","indexx":1})",
      R"({"type":"text","msg":"a","inde":1})",
      R"({"type":"text","msg":"a","iNdex":1})",
      R"({"type":"text","msgs":"a","index":1})",
      R"({"type":"text","ms":"a","index":1})",
      R"({"type":"text","Msg":"a"})",
      R"({"type":"think","content":"c","status":1})",
      R"({"type":"think","contents":"c","status":1})",
      R"({"type" :"text","msg" : "a"})",
      R"({ "type":"text", "msg":"a"})",
      R"({"ty\u0070e":"text","m\u0073g":"a"})",
      R"({"ty\\pe":"text","msg":"a"})",
      R"({"msg":"a","type":"text"})",
      R"({"":1,"type":"text","msg":"a"})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"msg":"a",)"
      R"("type":"text"})",
      R"({"type":"image","url":"u","fileName":"f","chatRecordId":"c"})",
      R"({"type":"image","url":"u","fileName":"f","chatRecordIdx":"c"})",
      R"({"type":"image","url":"u","fileName":"f","chatRecordIx":"c"})",
      R"({"typo":"image","url":"u","fileName":"f","chatRecordId":"c"})",
      R"({"tYpe":"image","url":"u","fileName":"f","chatRecordId":"c"})",
      R"({"type":"meta","humanButtonAttr":{},"moderationLevel":2})",
      R"({"type":"text","msg":"a","index":1})"
      "\xc3",
      "{\"type\":\"text\",\"m\xc3\xa9g\":\"a\"}",
      R"({"type":"text","msg":"a","index":1)",
      R"({"type":"text","msg":"a","index")",
      // The same start as the last event's up to the second key's colon, or
      // one byte off it, or cut at or just after it.
      R"({"type":"text","msg":)",
      R"({"type":"text","msg":")",
      R"({"type":"text","msg":"a)",
      R"({"type":"text","msg":1})",
      R"({"type":"text","msg":"b","type":"step","index":2})",
      R"({"type":"texT","msg":"a"})",
      R"({"type":"text","msG":"a"})",
      R"({"type":"text","Msg":"a","msg":"b"})",
      R"({"type":"text","index":"a","msg":"b"})",
      R"({"type":"think","content":"c","status":1})",
      R"({"type":"step","msg":"s"})",
      R"({"type":"continue_step","msg":"a","iconType":2})",
  };
  EntityRecordCache cache;
  for (const std::string& before : texts) {
    for (const std::string& json : texts) {
      SCOPED_TRACE(before + " then " + json);
      cache.Read(before);
      const BaseEntityObject& got = cache.Read(json);
      EXPECT_EQ(test::RecordDifference(*DecodeEntityFromJsonValue(json), got),
                "");
    }
  }
}

// Most events of a stream begin alike and end with one integer member and
// the brace, which is read straight on; an event that begins as the last
// one did but ends otherwise is still read as itself.
TEST(EntityRecordCacheTest,
     EventsThatEndOtherwiseThanTheLastAreReadAsThemselves) {
  const std::string usual = R"({"type":"think","content":"c","status":7})";
  const std::vector<std::string> ends = {
      R"(,"status":12})",
      R"(,"status":-3})",
      R"(,"status":1234567890123})",
      R"(,"status":01})",
      R"(,"status":-0})",
      R"(,"status":1.5})",
      R"(,"status":1e3})",
      R"(,"status":1 })",
      R"(,"status": 1})",
      R"(,"status":1} )",
      R"(,"status":1}x)",
      R"(,"status":1}})",
      R"(,"status":1])",
      R"(,"status":"1"})",
      R"(,"status":true})",
      R"(,"status":null})",
      R"(,"status":1,"content":"d"})",
      R"(,"status":1,"status":2})",
      R"(,"status":})",
      R"(,"status":)",
      R"(,"status":1)",
      R"(,"status":-)",
      R"(,"statu":1})",
      R"(,"iconType":1})",
      R"( ,"status":1})",
      R"(})",
      R"(,})",
  };
  EntityRecordCache cache;
  for (const std::string& end : ends) {
    const std::string json = R"({"type":"think","content":"c")" + end;
    SCOPED_TRACE(json);
    // The second reading keeps the beginning and the keys of the first.
    cache.Read(usual);
    const auto* think = cache.Read(usual).As<ThinkEntityObject>();
    ASSERT_NE(think, nullptr);
    ASSERT_EQ(think->status, 7);
    EXPECT_EQ(test::RecordDifference(*DecodeEntityFromJsonValue(json),
                                     cache.Read(json)),
              "");
  }
}

// Records taken out and given back, as a stream's messages do, are reused
// by later events and still read as fresh ones.
TEST(EntityRecordCacheTest, RecordsGivenBackAreReusedAndRefilled) {
  EntityRecordCache cache;
  cache.Read(R"({"type":"text","msg":"first, and longer than the next"})");
  std::unique_ptr<BaseEntityObject> first = cache.TakeLast();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.TakeLast(), nullptr);  // taken already
  const BaseEntityObject* const kept = first.get();

  // While the first is out, the next event of its type has a record of its
  // own.
  const BaseEntityObject& second = cache.Read(R"({"type":"text","msg":"b"})");
  EXPECT_NE(&second, kept);
  std::unique_ptr<BaseEntityObject> second_taken = cache.TakeLast();
  cache.GiveBack(std::move(first));
  cache.GiveBack(std::move(second_taken));

  const BaseEntityObject& third = cache.Read(R"({"type":"text","msg":"c"})");
  EXPECT_EQ(&third, kept);
  EXPECT_EQ(
      test::RecordDifference(
          *DecodeEntityFromJsonValue(R"({"type":"text","msg":"c"})"), third),
      "");

  // A record whose class does not match its type text (built by hand) is
  // not reused for that type.
  cache.GiveBack(std::make_unique<BaseEntityObject>("image"));
  const BaseEntityObject& image = cache.Read(R"({"type":"image","url":"u"})");
  EXPECT_NE(dynamic_cast<const ImageEntityObject*>(&image), nullptr);
  cache.GiveBack(nullptr);
}

// Records taken out, changed by their user and given back, of every kind
// and after every kind: whatever was done to a record, each later event
// still reads as a fresh one, and a record read before and given back
// holds its own event until then.
TEST(EntityRecordCacheTest, RecordsChangedByTheirUsersReadAsFreshOnes) {
  std::vector<std::string> texts = FullEntityEvents();
  texts.push_back(R"({"type":"text","msg":"a"})");
  texts.push_back(R"({"type":"unknown","msg":"y"})");
  texts.push_back(R"({"type":"text","msg":"x","index":1)");
  // Left to the JsonValue reading.
  texts.push_back(R"({"type":"meta","index":123456789012345678901234567890})");
  const std::vector<std::pair<const char*, void (*)(BaseEntityObject&)>>
      changes = {
          {"none", [](BaseEntityObject&) {}},
          {"another type of the same size",
           [](BaseEntityObject& r) { r.type = "step"; }},
          {"one byte off", [](BaseEntityObject& r) { r.type = "texT"; }},
          {"no type", [](BaseEntityObject& r) { r.type.clear(); }},
          {"a long type",
           [](BaseEntityObject& r) { r.type = std::string(100, 't'); }},
          {"a long message",
           [](BaseEntityObject& r) {
             if (auto* text = dynamic_cast<TextEntityObject*>(&r))
               text->msg = std::string(200, 'm');
           }},
      };
  for (const auto& [name, change] : changes) {
    EntityRecordCache cache;
    for (const std::string& before : texts) {
      for (const std::string& json : texts) {
        SCOPED_TRACE(std::string(name) + ": " + before.substr(0, 60) +
                     " then " + json.substr(0, 60));
        cache.Read(before);
        std::unique_ptr<BaseEntityObject> taken = cache.TakeLast();
        ASSERT_NE(taken, nullptr);
        // Read on: the record taken out is no longer the cache's.
        EXPECT_EQ(test::RecordDifference(*DecodeEntityFromJsonValue(json),
                                         cache.Read(json)),
                  "");
        EXPECT_EQ(
            test::RecordDifference(*DecodeEntityFromJsonValue(before), *taken),
            "");
        change(*taken);
        cache.GiveBack(std::move(taken));
        for (const std::string& next : {json, before}) {
          EXPECT_EQ(test::RecordDifference(*DecodeEntityFromJsonValue(next),
                                           cache.Read(next)),
                    "");
        }
      }
    }
  }
}

// Records built by hand and given back: one of a kind's class is reused
// for that kind whatever its type text says, and refilled whole; one of a
// class derived from a record class is never reused.
TEST(EntityRecordCacheTest, RecordsBuiltByHandAreReusedOnlyByTheirClass) {
  class DerivedText : public TextEntityObject {};
  struct Case {
    const char* name;
    std::unique_ptr<BaseEntityObject> (*make)();
    // The type of the events that reuse it: "text", "step", "plain" for a
    // type without a class, "" for none.
    std::string_view reused_by;
  };
  const Case cases[] = {
      {"text with another type",
       [] {
         auto record = std::make_unique<TextEntityObject>();
         record->type = "step";
         record->msg = "left over";
         return std::unique_ptr<BaseEntityObject>(std::move(record));
       },
       "text"},
      {"step with the text type",
       [] {
         auto record = std::make_unique<StepEntityObject>();
         record->type = "text";
         return std::unique_ptr<BaseEntityObject>(std::move(record));
       },
       "step"},
      {"plain with the text type",
       [] { return std::make_unique<BaseEntityObject>("text"); }, "plain"},
      {"plain with a type of no class",
       [] { return std::make_unique<BaseEntityObject>("tips"); }, "plain"},
      {"derived from text",
       [] {
         auto record = std::make_unique<DerivedText>();
         record->type = "text";
         return std::unique_ptr<BaseEntityObject>(std::move(record));
       },
       ""},
  };
  const std::pair<std::string, std::string_view> texts[] = {
      {R"({"type":"text","msg":"a"})", "text"},
      {R"({"type":"step","msg":"s"})", "step"},
      {R"({"type":"tips","msg":"t"})", "plain"},
      {R"({"type":"unknown"})", "plain"},
  };
  for (const Case& c : cases) {
    for (const auto& [before, unused] : texts) {
      for (const auto& [json, kind] : texts) {
        SCOPED_TRACE(std::string(c.name) + ": " + before + " then " + json);
        EntityRecordCache cache;
        cache.Read(before);
        // The cache's own record is out, so the one given back may take
        // its slot.
        std::unique_ptr<BaseEntityObject> taken = cache.TakeLast();
        std::unique_ptr<BaseEntityObject> made = c.make();
        const BaseEntityObject* const given = made.get();
        const BaseEntityObject& made_object = *made;
        const std::type_info& made_class = typeid(made_object);
        cache.GiveBack(std::move(made));
        const BaseEntityObject& got = cache.Read(json);
        if (c.reused_by.empty()) {
          // Dropped: its address may well be the next record's.
          EXPECT_NE(typeid(got), made_class);
        } else {
          EXPECT_EQ(&got == given, kind == c.reused_by);
        }
        EXPECT_EQ(test::RecordDifference(*DecodeEntityFromJsonValue(json), got),
                  "");
        cache.GiveBack(std::move(taken));
        EXPECT_EQ(test::RecordDifference(*DecodeEntityFromJsonValue(json),
                                         cache.Read(json)),
                  "");
      }
    }
  }
}

}  // namespace
}  // namespace kevda

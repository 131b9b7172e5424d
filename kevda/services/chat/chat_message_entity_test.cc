/*
 * Tests entities and their helpers without a message around them: local id counters, byte-range
 * edits, custom keys, the factory From and the maps made by ToVariant. The main path runs from
 * JSON text to a BaseEntityObject, then to an entity, then to its variant or typed view. Numbers
 * in text and image keys may depend on what was made earlier, so the tests compare neighbouring
 * keys instead of fixed values. Refused input is checked by its result and often by the count of
 * captured log lines as well.
 */
#include "kevda/services/chat/chat_message_entity.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/services/chat/media_message_entities.h"
#include "kevda/services/chat/protocols/entity_object.h"
#include "kevda/services/chat/text_message_entities.h"

namespace kevda {
namespace {

using base::variant::Variant;

// Lists the keys in the map's own order, so a comparison with an expected list checks order as
// well as presence.
std::vector<std::string> KeysOf(const Variant& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.AsMap())
    keys.push_back(key);
  return keys;
}

// The number after the last "_" of a counted key.
int CounterOf(const std::string& key) {
  // "text_12" gives 12. A key that does not end in a number after its last "_" makes stoi throw,
  // which fails the test.
  return std::stoi(key.substr(key.rfind('_') + 1));
}

TEST(LocalIdTest, CountsPerPrefixUntilReset) {
  // The rows run in order on shared counters. c1 reaches 2, is reset by its null row and starts
  // again at 0, while c2 is untouched by that and goes on from 0 to 1. Resetting a prefix that has
  // no counter does nothing, and the empty text counts like any other prefix.
  const struct {
    const char* prefix;
    // Null: reset the prefix instead.
    const char* id;
  } steps[] = {
      {"c1", "c1_local_id_0"}, {"c1", "c1_local_id_1"}, {"c1", "c1_local_id_2"},
      {"c2", "c2_local_id_0"}, {"c1", nullptr},         {"never-made", nullptr},
      {"c1", "c1_local_id_0"}, {"c2", "c2_local_id_1"}, {"", "_local_id_0"},
  };
  // Counters outlive a test, so a repeated run in the same process would otherwise start at higher
  // numbers.
  ResetLocalId("c1");
  ResetLocalId("c2");
  ResetLocalId("");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.prefix);
    if (step.id) {
      EXPECT_EQ(MakeLocalId(step.prefix), step.id);
    } else {
      ResetLocalId(step.prefix);
    }
  }
}

// The counters take no lock: once kevda's main looper runs, only it may use
// them.
TEST(LocalIdDeathTest, CountersBelongToTheMainLooper) {
  // The statement starts looper threads. In this style the death test's child runs the test binary
  // afresh instead of going on from a bare fork, which is unreliable with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using base::threading::LooperThread;
  const base::threading::LooperOptions main_only{true,  false, false, false,
                                                 false, false, 1};
  // The loopers are started inside the statement because the check lets any thread pass while no
  // loopers exist. The test's own thread is not the main looper, so MakeLocalId must then die with
  // the name of the looper it missed.
  EXPECT_DEBUG_DEATH(
      {
        LooperThread::InitializeLoopers("ids", main_only);
        MakeLocalId("off-looper");
      },
      "ChatMessageEntity::MakeLocalId called on thread .* off its looper "
      "ids-main");

  LooperThread::InitializeLoopers("ids", main_only);
  std::promise<std::string> made;
  // The task holds the promise by reference, so the test has to wait on get() below before the
  // promise goes out of scope.
  LooperThread::MainLooper()->PostTask(FROM_HERE, [&made] {
    ResetLocalId("on-looper");
    made.set_value(MakeLocalId("on-looper"));
  });
  EXPECT_EQ(made.get_future().get(), "on-looper_local_id_0");
  // gtest runs suites named DeathTest first, so LocalIdTest comes later and makes ids on the
  // test's own thread, which works only once the loopers are gone.
  LooperThread::UnInitializeLoopers();
}

TEST(EntityMutableTextTest, ReplacesByteRangesAndCountsVersions) {
  test::LogCaptureForTest log;
  EntityMutableText text("abc");
  EXPECT_EQ(text.version(), 0);
  text.Replace(1, 2, "X");
  EXPECT_EQ(text.text(), "aX");
  EXPECT_EQ(text.version(), 1);
  // The text is now 2 bytes long. Start 2 is still allowed as the end of the text, but length 2
  // exceeds the 2 - 2 = 0 bytes left, so neither text nor version changes.
  text.Replace(2, 2, "Y");
  EXPECT_EQ(text.text(), "aX");
  EXPECT_EQ(text.version(), 1);
  EXPECT_EQ(
      log.Count("Replace text error: start: 2, length: 2, text length: 2"), 1u);
  // Negative ranges never reach the string.
  text.Replace(-1, 1, "Z");
  text.Replace(0, -1, "Z");
  EXPECT_EQ(text.text(), "aX");
  EXPECT_EQ(text.version(), 1);
}

TEST(ChatMessageEntityTest, TextEntitiesTakeConsecutiveKeysAndTheirText) {
  std::string source = "hello";
  auto first = TextMessageEntityImpl::Create(std::move(source), 0);
  // Create takes the string over by move, so the caller's string is left empty.
  EXPECT_TRUE(source.empty());
  auto second = TextMessageEntityImpl::Create("other", 0);
  // rfind with position 0 can match only at the start, so a result of 0 means that the key begins
  // with "text_".
  EXPECT_EQ(first->custom_key().rfind("text_", 0), 0u);
  EXPECT_EQ(CounterOf(second->custom_key()),
            CounterOf(first->custom_key()) + 1);
  EXPECT_EQ(first->GetText(), "hello");
  EXPECT_EQ(first->GetChangeCount(), 0);
  EXPECT_EQ(first->type(), ChatMessageEntityType::kText);
  EXPECT_EQ(first->value(), 0u);
  // The edit goes straight to the entity's own text, so both GetText and GetChangeCount see it.
  first->GetMutableText().Replace(0, 1, "j");
  EXPECT_EQ(first->GetText(), "jello");
  EXPECT_EQ(first->GetChangeCount(), 1);

  auto object =
      BaseEntityObject::CreateFromJson(R"({"type":"text","msg":"m"})");
  auto from = TextMessageEntityImpl::From(object.get());
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(from->GetText(), "m");
  // From moved msg out of the parsed object, so a second From on the same object would find an
  // empty text.
  EXPECT_EQ(object->As<TextEntityObject>()->msg, "");
}

TEST(ChatMessageEntityTest, ImageKeysCountAlsoWithoutImageData) {
  test::LogCaptureForTest log;
  BaseEntityObject not_an_image("text");
  // An object of the wrong class and a null pointer are treated alike: each logs the same line and
  // still gives an entity, which uses up a key number.
  auto first = MakeImageMessageEntity(&not_an_image);
  auto second = MakeImageMessageEntity(nullptr);
  EXPECT_EQ(first->custom_key().rfind("image_", 0), 0u);
  EXPECT_EQ(CounterOf(second->custom_key()),
            CounterOf(first->custom_key()) + 1);
  EXPECT_EQ(first->type(), ChatMessageEntityType::kImage);
  EXPECT_EQ(first->value(), 0u);
  EXPECT_EQ(log.Count("image_entity_object is nullptr"), 2u);
  const Variant variant = first->ToVariant();
  EXPECT_EQ(KeysOf(variant),
            (std::vector<std::string>{"url", "file_name", "size", "width",
                                      "height", "media_id", "chat_record_id",
                                      "doc_type", "extra"}));
  for (const auto& [key, value] : variant.AsMap()) {
    SCOPED_TRACE(key);
    // Without image data the map still holds all its keys, with "" for texts and 0 for numbers.
    EXPECT_TRUE(value.IsString() ? value.AsStr().empty()
                                 : value.AsInteger() == 0);
  }
}

// Each entity kind built from its JSON: the keys of its variant, in order,
// and its own view.
TEST(ChatMessageEntityTest, FromMakesEachKindWithItsKeysAndView) {
  test::LogCaptureForTest log;
  // The JSON sets only some fields, yet ToVariant must list them all: the image row gives url and
  // width but expects nine keys. A field added to a kind's map has to be added here at its place.
  const struct {
    const char* json;
    ChatMessageEntityType type;
    const char* custom_key;  // null: counted key, checked elsewhere
    std::vector<std::string> keys;
  } cases[] = {
      {R"({"type":"text","msg":"abc"})",
       ChatMessageEntityType::kText,
       nullptr,
       {"text"}},
      {R"({"type":"security","msg":"s"})",
       ChatMessageEntityType::kSecurity,
       "security",
       {"text"}},
      {R"({"type":"meta","messageId":"m","index":3,"unSupportRepeat":true})",
       ChatMessageEntityType::kMeta,
       "meta",
       {"message_id", "index", "reply_id", "reply_index", "trace_id",
        "guide_id", "ic", "unsupport_repeat", "plugin_id", "stop_reason",
        "moderation_level"}},
      {R"({"type":"image","url":"u","width":5})",
       ChatMessageEntityType::kImage,
       nullptr,
       {"url", "file_name", "size", "width", "height", "media_id",
        "chat_record_id", "doc_type", "extra"}},
      {R"({"type":"continue_step","msg":"go on","iconType":2})",
       ChatMessageEntityType::kContinueStep,
       "continue_step",
       {"text", "icon_type"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto object = BaseEntityObject::CreateFromJson(c.json);
    std::unique_ptr<ChatMessageEntity> entity =
        ChatMessageEntity::From(object.get());
    ASSERT_NE(entity, nullptr);
    EXPECT_EQ(entity->type(), c.type);
    EXPECT_EQ(entity->value(), 0u);
    if (c.custom_key) {
      EXPECT_EQ(entity->custom_key(), c.custom_key);
    }
    const Variant variant = entity->ToVariant();
    EXPECT_EQ(variant.GetType(), base::variant::kVariantTypeMap);
    EXPECT_EQ(KeysOf(variant), c.keys);
  }

  // The parsed object is a temporary that is gone after this statement, so the entity has to own
  // whatever it shows afterwards.
  auto text = ChatMessageEntity::From(
      BaseEntityObject::CreateFromJson(R"({"type":"text","msg":"abc"})").get());
  EXPECT_EQ(text->ToVariant().GetString("text"), "abc");
  auto meta = ChatMessageEntity::From(
      BaseEntityObject::CreateFromJson(
          R"({"type":"meta","messageId":"m","index":3,"unSupportRepeat":true})")
          .get());
  const Variant meta_variant = meta->ToVariant();
  EXPECT_EQ(meta_variant["message_id"].AsStr(), "m");
  // The stored number type is checked as well as the value: index is unsigned, while icon_type
  // further down is a signed int64.
  EXPECT_EQ(meta_variant["index"].GetType(), base::variant::kVariantTypeUint64);
  EXPECT_EQ(meta_variant["index"].AsUint64(), 3u);
  EXPECT_EQ(meta_variant["unsupport_repeat"].GetType(),
            base::variant::kVariantTypeBoolean);
  EXPECT_TRUE(meta_variant["unsupport_repeat"].AsBoolean());

  auto step = ChatMessageEntity::From(
      BaseEntityObject::CreateFromJson(
          R"({"type":"continue_step","msg":"go on","iconType":2})")
          .get());
  // A cast sideways: ChatMessageEntity does not derive from the view, the two meet only in the
  // concrete entity class.
  auto* step_view = dynamic_cast<IChatContinueStepEntity*>(step.get());
  ASSERT_NE(step_view, nullptr);
  EXPECT_EQ(step_view->text(), "go on");
  EXPECT_EQ(step_view->icon_type(), 2);
  EXPECT_EQ(step->ToVariant()["icon_type"].GetType(),
            base::variant::kVariantTypeInt64);

  auto image =
      ChatMessageEntity::From(BaseEntityObject::CreateFromJson(
                                  R"({"type":"image","url":"u","width":5})")
                                  .get());
  auto* image_view = dynamic_cast<IChatImageEntity*>(image.get());
  ASSERT_NE(image_view, nullptr);
  EXPECT_EQ(image_view->url(), "u");
  EXPECT_EQ(image_view->width(), 5);
  // An image must not pass for a text, since readers tell the kinds apart by such casts.
  EXPECT_EQ(dynamic_cast<IChatTextEntity*>(image.get()), nullptr);
}

TEST(ChatMessageEntityTest, FromRefusesTypesWithoutAnEntity) {
  test::LogCaptureForTest log;
  // Covers types that have an object but no entity, a type in the wrong letter case, and input
  // that is no JSON. Whatever CreateFromJson makes of the last, From must answer null.
  for (const char* json :
       {R"({"type":"replace","replace":{}})", R"({"type":"REPLACE"})",
        R"({"type":"think"})", R"({"type":"tips"})", "not json"}) {
    SCOPED_TRACE(json);
    auto object = BaseEntityObject::CreateFromJson(json);
    EXPECT_EQ(ChatMessageEntity::From(object.get()), nullptr);
  }
  // The newline at the end makes the match stop right after "replace", so a longer type name would
  // not be counted.
  EXPECT_EQ(log.Count("ChatMessageEntity::From not support type: replace\n"),
            1u);
  EXPECT_EQ(log.Count("ChatMessageEntity::From not support type: REPLACE"), 1u);
  // A "text" type that is no text object gives nothing, without a line of
  // From's own.
  BaseEntityObject plain_text("text");
  EXPECT_EQ(ChatMessageEntity::From(&plain_text), nullptr);
  EXPECT_EQ(log.Count("text_entity_object is nullptr"), 1u);
  EXPECT_EQ(ChatMessageEntity::From(nullptr), nullptr);
}

TEST(ChatMessageEntityTest, SecurityAndReplaceKeys) {
  test::LogCaptureForTest log;
  BaseEntityObject wrong_kind("security");
  // Unlike a text, a security object of the wrong class still gives an entity, with its usual key
  // and an empty text.
  auto security = SecurityMessageEntityImpl::From(&wrong_kind);
  EXPECT_EQ(security->custom_key(), "security");
  EXPECT_EQ(security->GetText(), "");
  EXPECT_EQ(log.Count("security_entity_object is nullptr"), 1u);

  // From refuses the type "replace", so such an entity is made directly and its custom key comes
  // from the caller. The key is not part of the variant's map.
  auto replace = ReplaceMessageEntityImpl::Create("r1", "{\"a\":1}",
                                                  "@replace_image&d", 0);
  EXPECT_EQ(replace->custom_key(), "@replace_image&d");
  EXPECT_EQ(replace->type(), ChatMessageEntityType::kReplace);
  EXPECT_EQ(replace->GetReplaceId(), "r1");
  EXPECT_EQ(replace->GetJsonData(), "{\"a\":1}");
  const Variant variant = replace->ToVariant();
  EXPECT_EQ(KeysOf(variant),
            (std::vector<std::string>{"replace_id", "json_data"}));
  EXPECT_EQ(variant.GetString("replace_id"), "r1");
}

}  // namespace
}  // namespace kevda

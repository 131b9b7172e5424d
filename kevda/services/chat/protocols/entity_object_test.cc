/*
 * Checks the entity objects from JSON text to typed fields, together with the log lines and
 * helpers they rely on. A table of EntityCase rows runs through BaseEntityObject::CreateFromJson,
 * and one loop compares type text, displayability and, through each row's callback, the fields.
 * Separate tests cover the log messages, the shortening done by LogExcerpt, the two checks inside
 * As, and the member readers called directly. Tests that expect log output hold a
 * LogCaptureForTest while they run.
 */
#include "kevda/services/chat/protocols/entity_object.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/services/chat/protocols/entity_json_readers.h"
#include "kevda/services/chat/protocols/log_excerpt.h"

namespace kevda {
namespace {

using base::json::JsonValue;

// A parse failure is recorded with the text but does not end the test, so the caller goes on with
// whatever `value` then holds.
JsonValue Parse(const std::string& text) {
  JsonValue value;
  EXPECT_EQ(value.ParseFromJson(text, text.size()), 0) << text;
  return value;
}

// One row of the table: `what` labels failures, `json` is the input, and `type` and `displayable`
// are compared before `check` runs.
struct EntityCase {
  const char* what;
  std::string json;
  std::string type;
  bool displayable;
  // Checks the typed fields; null for a plain object.
  std::function<void(BaseEntityObject&)> check;
};

// Rows come in groups: a type with well-formed members first, then variants with a member missing
// or of another JSON type, and at the end inputs that give a plain object.
TEST(EntityObjectTest, EveryTypeReadsItsMembersByTheirJsonTypes) {
  test::LogCaptureForTest log;
  const EntityCase cases[] = {
      {"text", R"({"type":"text","msg":"hi"})", "text", true,
       [](BaseEntityObject& o) {
         EXPECT_EQ(o.As<TextEntityObject>()->msg, "hi");
       }},
      {"text without msg", R"({"type":"text"})", "text", false,
       [](BaseEntityObject& o) {
         EXPECT_EQ(o.As<TextEntityObject>()->msg, "");
       }},
      {"text with a number as msg", R"({"type":"text","msg":5})", "text", false,
       [](BaseEntityObject& o) {
         // The number 5 is not turned into "5"; msg stays empty, and that is also why the row
         // expects the object not to be displayable.
         EXPECT_EQ(o.As<TextEntityObject>()->msg, "");
       }},
      {"think", R"({"type":"think","content":"c","status":2})", "think", true,
       [](BaseEntityObject& o) {
         auto* t = o.As<ThinkEntityObject>();
         EXPECT_EQ(t->content, "c");
         EXPECT_EQ(t->status, 2);
       }},
      {"think with a status in text", R"({"type":"think","status":"2"})",
       "think", true,
       [](BaseEntityObject& o) {
         // "2" in quotes is a string, so status keeps 0. The object is still displayable because
         // ThinkEntityObject does not override the base rule.
         EXPECT_EQ(o.As<ThinkEntityObject>()->status, 0);
       }},
      {"step", R"({"type":"step","msg":"s"})", "step", true,
       [](BaseEntityObject& o) {
         EXPECT_EQ(o.As<StepEntityObject>()->msg, "s");
       }},
      {"security", R"({"type":"security","msg":"careful"})", "security", true,
       [](BaseEntityObject& o) {
         EXPECT_EQ(o.As<SecurityEntityObject>()->msg, "careful");
       }},
      {"security without msg", R"({"type":"security","msg":null})", "security",
       false,
       [](BaseEntityObject& o) {
         // A null msg reads the same as a missing one.
         EXPECT_EQ(o.As<SecurityEntityObject>()->msg, "");
       }},
      {"continue step", R"({"type":"continue_step","msg":"go","iconType":3})",
       "continue_step", true,
       [](BaseEntityObject& o) {
         auto* c = o.As<ContinueStepEntityObject>();
         EXPECT_EQ(c->msg, "go");
         EXPECT_EQ(c->icon_type, 3);
       }},
      {"continue step with a boolean icon",
       R"({"type":"continue_step","iconType":true})", "continue_step", false,
       [](BaseEntityObject& o) {
         // true does not become 1. The row is not displayable because it has no msg, whatever the
         // icon.
         EXPECT_EQ(o.As<ContinueStepEntityObject>()->icon_type, 0);
       }},
      {"deleteMsg keeps the integers",
       R"({"type":"deleteMsg","msg":"m","deleteIndexList":[4,"5",6,null,1.5]})",
       "deleteMsg", false,
       [](BaseEntityObject& o) {
         auto* d = o.As<DeleteMsgEntityObject>();
         EXPECT_EQ(d->msg, "m");
         // "5" is a string, null has no value and 1.5 is not an integer, so two of five elements
         // remain, in their order.
         EXPECT_EQ(d->delete_index_list, (std::vector<int64_t>{4, 6}));
       }},
      {"deleteMsg with an object as list",
       R"({"type":"deleteMsg","deleteIndexList":{"a":1}})", "deleteMsg", false,
       [](BaseEntityObject& o) {
         EXPECT_TRUE(o.As<DeleteMsgEntityObject>()->delete_index_list.empty());
       }},
      {"deepSearch", R"({"type":"deepSearch","contents":[
          {"componentId":"c1","msg":"m","toolCallName":"t","state":2},
          {"state":"3"}, 7, null]})",
       "deepSearch", true,
       [](BaseEntityObject& o) {
         auto* d = o.As<DeepSearchEntityObject>();
         // Of four elements the 7 and the null are dropped, while the object with only a mistyped
         // state is kept. ASSERT leaves the callback on a wrong size, before contents[1] could be
         // read out of bounds.
         ASSERT_EQ(d->contents.size(), 2u);
         EXPECT_EQ(d->contents[0].component_id, "c1");
         EXPECT_EQ(d->contents[0].msg, "m");
         EXPECT_EQ(d->contents[0].tool_call_name, "t");
         EXPECT_EQ(d->contents[0].state, 2);
         EXPECT_EQ(d->contents[1].state, 0);
       }},
      {"deepSearch with an object as contents",
       R"({"type":"deepSearch","contents":{"state":1}})", "deepSearch", true,
       [](BaseEntityObject& o) {
         EXPECT_TRUE(o.As<DeepSearchEntityObject>()->contents.empty());
       }},
      {"searchGuid", R"({"type":"searchGuid","docs":[{"docId":"d1"},{},"d3",
          {"docId":4}]})",
       "searchGuid", true,
       [](BaseEntityObject& o) {
         // SearchGuidEntityObject has no kEntityType, so As cannot be used with it and the class
         // is checked by a cast.
         auto* s = dynamic_cast<SearchGuidEntityObject*>(&o);
         ASSERT_NE(s, nullptr);
         // "d3" is not an object and is skipped; {} and the numeric docId each leave an empty
         // entry.
         EXPECT_EQ(s->docs, (std::vector<std::string>{"d1", "", ""}));
       }},
      {"image", R"({"type":"image","url":"u","fileName":"f","size":"12",
          "width":3,"height":4,"mediaId":"m","chatRecordId":"r",
          "docType":"d","extra":"e"})",
       "image", true,
       [](BaseEntityObject& o) {
         auto* i = o.As<ImageEntityObject>();
         EXPECT_EQ(i->url, "u");
         EXPECT_EQ(i->file_name, "f");
         // The input has "12" in quotes, so size keeps 0 while the true integers beside it are
         // read.
         EXPECT_EQ(i->size, 0);
         EXPECT_EQ(i->width, 3);
         EXPECT_EQ(i->height, 4);
         EXPECT_EQ(i->media_id, "m");
         EXPECT_EQ(i->chat_record_id, "r");
         EXPECT_EQ(i->doc_type, "d");
         EXPECT_EQ(i->extra, "e");
       }},
      {"replace reads inside its rule",
       R"({"type":"replace","replace":{"id":"r1","display":"box","status":1}})",
       "replace", false,
       [](BaseEntityObject& o) {
         auto* r = o.As<ReplaceEntityObject>();
         EXPECT_EQ(r->id, "r1");
         EXPECT_EQ(r->display, "box");
         EXPECT_EQ(r->status, 1);
         // Parsed back instead of compared as text, so the check does not depend on how the styled
         // JSON is laid out.
         EXPECT_EQ(Parse(r->replace)["id"].AsString(), "r1");
       }},
      {"replace without a rule ignores the top level",
       R"({"type":"replace","id":"r1","display":"box","status":1})", "replace",
       false,
       [](BaseEntityObject& o) {
         auto* r = o.As<ReplaceEntityObject>();
         // The same three members as in the row above, but outside a "replace" object, must have
         // no effect.
         EXPECT_EQ(r->replace, "");
         EXPECT_EQ(r->id, "");
         EXPECT_EQ(r->display, "");
         EXPECT_EQ(r->status, 0);
       }},
      {"meta", R"({"type":"meta","messageId":"m9","index":9,"replyId":"m8",
          "replyIndex":8,"traceId":"t","guideId":1,"ic":2,
          "unSupportRepeat":true,"pluginID":"p","stopReason":"s",
          "moderationLevel":3,"requireLogin":true,"loginTips":"l",
          "endConv":true,"buttonAttr":[{"buttonId":"shareButton"}],
          "humanButtonAttr":"text","revokeQAPair":true,"tipsType":1,
          "securityTips":"st","modelErrorCode":7,"modelErrorMsg":"e"})",
       "meta", false,
       [](BaseEntityObject& o) {
         auto* m = o.As<MetaEntityObject>();
         EXPECT_EQ(m->message_id, "m9");
         EXPECT_EQ(m->index, 9);
         EXPECT_EQ(m->reply_id, "m8");
         EXPECT_EQ(m->reply_index, 8);
         EXPECT_EQ(m->trace_id, "t");
         EXPECT_EQ(m->guide_id, 1);
         EXPECT_EQ(m->ic, 2);
         EXPECT_TRUE(m->unsupport_repeat);
         EXPECT_EQ(m->plugin_id, "p");
         EXPECT_EQ(m->stop_reason, "s");
         EXPECT_EQ(m->moderation_level, 3);
         EXPECT_TRUE(m->require_login);
         EXPECT_EQ(m->login_tips, "l");
         EXPECT_TRUE(m->end_conv);
         // The expected text goes through the same styling as the decoder's, so only the content
         // matters. The input is an array here, which shows that the member's shape is not
         // restricted.
         EXPECT_EQ(m->button_attr,
                   Parse(R"([{"buttonId":"shareButton"}])").ToStyledString());
         // A string member is kept as styled JSON of that string, not as the bare characters.
         EXPECT_EQ(m->human_button_attr, JsonValue("text").ToStyledString());
         EXPECT_TRUE(m->revoke_qa_pair);
         EXPECT_EQ(m->tips_type, 1);
         EXPECT_EQ(m->security_tips, "st");
         EXPECT_EQ(m->model_error_code, 7);
         EXPECT_EQ(m->model_error_msg, "e");
       }},
      {"meta with mistyped members keeps its defaults",
       R"({"type":"meta","messageId":9,"index":"9","unSupportRepeat":1,
          "endConv":"true","tipsType":1.0})",
       "meta", false,
       [](BaseEntityObject& o) {
         // Each member is one step away from its type: a number for a string, "9" for an integer,
         // 1 and "true" for booleans, and 1.0, which is a real number although its value is whole.
         auto* m = o.As<MetaEntityObject>();
         EXPECT_EQ(m->message_id, "");
         EXPECT_EQ(m->index, 0);
         EXPECT_FALSE(m->unsupport_repeat);
         EXPECT_FALSE(m->end_conv);
         EXPECT_EQ(m->tips_type, 0);
         // buttonAttr is absent from this input, and an absent member gives an empty text, not the
         // text of a null.
         EXPECT_EQ(m->button_attr, "");
       }},
      {"tips is a plain object", R"({"type":"tips","msg":"x"})", "tips", true,
       nullptr},
      {"a type in other letter case", R"({"type":"Text","msg":"x"})", "Text",
       true, nullptr},
      {"an empty object", "{}", "", true, nullptr},
      {"a type that is no string", R"({"type":1})", "", true, nullptr},
      {"JSON that is no object", "[1,2]", "", true, nullptr},
      {"text that is no JSON", "{\"type\":\"text\",", "", true, nullptr},
      {"invalid UTF-8", "{\"type\":\"text\",\"msg\":\"\xff\"}", "", true,
       nullptr},
  };
  for (const EntityCase& c : cases) {
    // Adds the row's label to failures inside this iteration, including those raised in the
    // callback.
    SCOPED_TRACE(c.what);
    std::unique_ptr<BaseEntityObject> object =
        BaseEntityObject::CreateFromJson(c.json);
    // Stops the test here, since the next lines dereference the pointer.
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->type, c.type);
    EXPECT_EQ(object->IsDisplayable(), c.displayable);
    if (c.check) {
      c.check(*object);
    } else {
      const BaseEntityObject& made = *object;
      // typeid on a reference to a polymorphic class gives the dynamic type, so this proves that
      // no derived class was made. A dynamic_cast to the base would succeed for derived objects as
      // well.
      EXPECT_EQ(typeid(made), typeid(BaseEntityObject));
    }
  }
}

TEST(EntityObjectTest, UnknownAndBrokenInputIsLoggedAtItsLevel) {
  test::LogCaptureForTest log;
  // Lines an earlier case left in this thread's log buffer may reach the
  // new capture: only what each call adds counts.
  const auto added = [&](const std::string& text, size_t before) {
    return log.Count(text) - before;
  };
  const std::string unsupported = "Unsupported content object type";
  // Each count is taken again right before the call it belongs to, because the searched text
  // changes and earlier calls add lines of their own.
  size_t before = log.Count(unsupported);
  BaseEntityObject::CreateFromJson(R"({"type":"tips"})");
  EXPECT_EQ(added(unsupported, before), 0u);
  // The line break in the searched text pins the type as empty: the message must end right after
  // the colon and space.
  before = log.Count(unsupported + ": \n");
  BaseEntityObject::CreateFromJson("{}");
  EXPECT_EQ(added(unsupported + ": \n", before), 1u) << log.Text();
  // "Text" differs from "text" only in case, so this also shows that the type lookup is
  // case-sensitive.
  before = log.Count(unsupported + ": Text");
  BaseEntityObject::CreateFromJson(R"({"type":"Text"})");
  EXPECT_EQ(added(unsupported + ": Text", before), 1u);
  const std::string broken = "Failed to parse content object json: not json";
  before = log.Count(broken);
  BaseEntityObject::CreateFromJson("not json");
  EXPECT_EQ(added(broken, before), 1u);
}

TEST(EntityObjectTest, LogLinesEchoAtMostAnExcerptOfHugeServerText) {
  test::LogCaptureForTest log;
  // An event may carry megabytes; none of it beyond the excerpt is logged.
  std::string huge(1 << 20, 'x');
  // The opening brace followed by a letter is not valid JSON, so the text takes the parse-failure
  // path. Both replacements swap six characters for six, which keeps the size at 1 << 20 =
  // 1048576, the number expected in the log line.
  huge[0] = '{';
  huge.replace(1, 6, "SECRET");
  huge.replace(huge.size() - 10, 6, "TAILXX");
  std::unique_ptr<BaseEntityObject> object =
      BaseEntityObject::CreateFromJson(huge);
  EXPECT_EQ(object->type, "");
  const std::string text = log.Text();
  EXPECT_NE(text.find("Failed to parse content object json: {SECRET"),
            std::string::npos);
  EXPECT_NE(text.find("... (1048576 bytes)"), std::string::npos);
  // The second marker starts ten bytes before the end, far past the excerpt, so finding it would
  // mean that the whole text was logged.
  EXPECT_EQ(text.find("TAILXX"), std::string::npos);

  // This text is valid JSON with an unknown type of 1000 letters. It is logged twice, once as
  // unsupported by the decoder and once by the failed As, so the searches below cover both lines.
  std::string long_type(1000, 'T');
  BaseEntityObject::CreateFromJson(R"({"type":")" + long_type + R"("})")
      ->As<TextEntityObject>();
  EXPECT_NE(log.Text().find(std::string(256, 'T') + "... (1000 bytes)"),
            std::string::npos);
  // A run of 257 letters anywhere would mean that one of the lines went past the 256-byte limit.
  EXPECT_EQ(log.Text().find(std::string(257, 'T')), std::string::npos);
}

TEST(EntityObjectTest, LogExcerptNeverCutsACharacter) {
  // 255 ASCII bytes, then a three-byte character across the limit.
  std::string text(255, 'a');
  // The character takes bytes 255 to 257, so a cut at 256 would split it. The excerpt therefore
  // stops at 255 bytes, while the count in brackets is that of the full text: 255 + 3 + 4 = 262.
  text += "\xe2\x82\xac";
  text += "tail";
  EXPECT_EQ(LogExcerpt(text), std::string(255, 'a') + "... (" +
                                  std::to_string(text.size()) + " bytes)");
  EXPECT_EQ(LogExcerpt("short"), "short");
  // Exactly 256 bytes still fit, so nothing is cut and no byte count is added.
  EXPECT_EQ(LogExcerpt(std::string(256, 'b')), std::string(256, 'b'));
  // A line break or a terminal escape from a server stays inside its line.
  EXPECT_EQ(LogExcerpt("ok\n[forged] line\x1b[2J"),
            "ok\\n[forged] line\\x1b[2J");
}

TEST(EntityObjectTest, AsChecksTheTypeTextBeforeTheClass) {
  test::LogCaptureForTest log;
  std::unique_ptr<BaseEntityObject> meta =
      BaseEntityObject::CreateFromJson(R"({"type":"meta"})");
  // The type texts differ, so As gives null and writes the line counted below; the right As
  // afterwards still works on the same object.
  EXPECT_EQ(meta->As<TextEntityObject>(), nullptr);
  EXPECT_EQ(log.Count("invalid type: expected type text, but got type meta"),
            1u);
  EXPECT_NE(meta->As<MetaEntityObject>(), nullptr);

  // A plain object whose type text says "text" is still no text object.
  BaseEntityObject plain("text");
  // The type text matches here, so the null comes from the dynamic_cast, which has no log line of
  // its own.
  EXPECT_EQ(plain.As<TextEntityObject>(), nullptr);
  // A hand-made object answers by its type text.
  ImageEntityObject image;
  // The constructor does not fill in `type`, so a hand-made object is refused by As even for its
  // own class until the text is assigned.
  EXPECT_EQ(image.As<ImageEntityObject>(), nullptr);
  image.type = "image";
  EXPECT_EQ(image.As<ImageEntityObject>(), &image);
}

TEST(EntityJsonReadersTest, ReadOnlyTheirOwnJsonType) {
  // 18446744073709551615 is 2^64 - 1, above the int64 maximum of 9223372036854775807, so it must
  // be refused alone and skipped inside the list.
  JsonValue object = Parse(
      R"({"i":7,"s":"7","b":true,"n":null,"r":2.0,
          "big":18446744073709551615,"list":[1,"2",null,18446744073709551615,3]})");
  int64_t i = -1;
  EXPECT_TRUE(TryGetJsonInt64(object, "i", i));
  EXPECT_EQ(i, 7);
  // One key for each way to fail: string, boolean, null, real number, integer out of range, absent
  // member and array. The real 2.0 is refused although its value is whole.
  for (const char* key : {"s", "b", "n", "r", "big", "missing", "list"}) {
    SCOPED_TRACE(key);
    int64_t untouched = -1;
    EXPECT_FALSE(TryGetJsonInt64(object, key, untouched));
    EXPECT_EQ(untouched, -1);
  }
  bool b = false;
  EXPECT_TRUE(TryGetJsonBool(object, "b", b));
  EXPECT_TRUE(b);
  // Starts as true so that a reader writing false on failure would be noticed.
  bool untouched_bool = true;
  EXPECT_FALSE(TryGetJsonBool(object, "i", untouched_bool));
  EXPECT_FALSE(TryGetJsonBool(object, "s", untouched_bool));
  EXPECT_TRUE(untouched_bool);

  // A non-empty start value shows that a failed read neither clears nor changes the string.
  std::string s = "old";
  EXPECT_FALSE(TryGetJsonString(object["i"], s));
  EXPECT_FALSE(TryGetJsonString(object["n"], s));
  EXPECT_EQ(s, "old");
  EXPECT_TRUE(TryGetJsonString(object["s"], s));
  EXPECT_EQ(s, "7");

  // The 9 must be gone afterwards: a successful read replaces the content and does not append to
  // it.
  std::vector<int64_t> list = {9};
  EXPECT_TRUE(JsonArrayToInt64Vector(object["list"], list));
  EXPECT_EQ(list, (std::vector<int64_t>{1, 3}));
  // Set back to {9} because a value that is not an array, here an object and a null, must leave
  // the vector as it was.
  list = {9};
  EXPECT_FALSE(JsonArrayToInt64Vector(object, list));
  EXPECT_FALSE(JsonArrayToInt64Vector(object["n"], list));
  EXPECT_EQ(list, (std::vector<int64_t>{9}));
}

}  // namespace
}  // namespace kevda

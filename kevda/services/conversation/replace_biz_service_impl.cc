/*
 * Finds replace marks such as [](@replace=id) in a text entity and works out what to put in their
 * place. Parsing goes in a fixed order: choose the media type, build the search expression, build
 * the replacement, then search the text; the caller gets the byte span and the new text. An answer
 * that must stay masked is kept in two maps, message ids by conversation and objects by message,
 * which have to change together. When the mask is lifted, the kept answers are written into their
 * entities and both maps are emptied. All of this runs on one looper, which the entry points
 * check.
 */
#include "kevda/services/conversation/replace_biz_service_impl.h"

// Must come before the include: it makes the plain pcre2_ names stand for the 8-bit library, so
// offsets and lengths are counted in bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/services/chat/protocols/log_excerpt.h"
#include "kevda/services/chat/text_message_entities.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/services/parental_verify/parental_verify_service.h"
#include "kevda/util/json_string.h"
#include "util/crypto/crypto.h"

namespace kevda {

namespace {

// Bounds on one search, far above what a mark in an answer needs: a rule
// whose expression backtracks without end fails instead of holding the main
// looper.
constexpr uint32_t kMatchLimit = 200000;
// Limits how deep the backtracking may nest, apart from the total number of steps bounded above.
constexpr uint32_t kDepthLimit = 2000;
// PCRE2 takes this limit in kibibytes, so 4096 allows 4 MiB for one search.
constexpr PCRE2_SIZE kHeapLimitKiB = 4096;

// The link text may hold neither "]" nor a line break, so that a match
// never starts at an earlier "[" of the line.
constexpr char kLinkText[] = "\\[[^\\]\\r\\n]*\\]";

const char* Bit(bool value) {
  return value ? "1" : "0";
}

// `text` as a literal inside an expression.
std::string EscapeLiteral(const std::string& text) {
  // A backslash goes before every ASCII character that is not a letter, digit or underscore, so
  // "a.b-1" becomes "a\.b\-1". In PCRE2 such a pair always means the character itself. Bytes from
  // 0x80 up pass through, as a backslash inside a UTF-8 sequence would break it; reading them as
  // unsigned char makes that comparison work.
  std::string escaped;
  escaped.reserve(text.size() * 2);
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
    if (!plain)
      escaped.push_back('\\');
    escaped.push_back(static_cast<char>(c));
  }
  return escaped;
}

// The neutral form of a mark. Its empty brackets still match kLinkText, so a later parse with the
// same id can find it again.
std::string ReplaceMark(const std::string& replace_id) {
  return "[](@replace=" + replace_id + ")";
}

// These deleters let unique_ptr free the PCRE2 objects on each early return of the search.
// unique_ptr does not call them for a null pointer.
struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* context) const {
    pcre2_match_context_free(context);
  }
};

}  // namespace

ReplaceBizServiceImpl::ReplaceBizServiceImpl() {
  KLOG(6) << "[SSE-REPLACE] construct";
}

ReplaceBizServiceImpl::~ReplaceBizServiceImpl() {
  KLOG(6) << "[SSE-REPLACE] destruct";
}

void ReplaceBizServiceImpl::OnInit() {
  CHECK_ON_LOOPER(checker_, "OnInit");
  KLOG(6) << "[SSE-REPLACE] init";
  // Without the parental-verification service the mask counts as not shown
  // and answers show at once.
  if (ParentalVerifyService* verify = ParentalVerifyServiceInstance()) {
    // The service is given a plain pointer to this object, and OnUnInit is what takes it back; the
    // destructor does not. The state is read once here because the listener only reports later
    // changes.
    verify->AddParentalVerifyListener(this);
    show_answer_mask_ = verify->GetAnswerMaskState();
  }
  KLOG(6) << "oninit show_answer_mask_ = " << Bit(show_answer_mask_);
}

void ReplaceBizServiceImpl::OnUnInit() {
  CHECK_ON_LOOPER(checker_, "OnUnInit");
  KLOG(6) << "[SSE-REPLACE] uninit";
  if (ParentalVerifyService* verify = ParentalVerifyServiceInstance())
    verify->RemoveParentalVerifyListener(this);
  // Both maps are emptied together, so that neither refers to entries the other has lost.
  convid_to_msgids_map_.clear();
  msgid_to_objects_map.clear();
}

ReplaceResult ReplaceBizServiceImpl::ParseReplaceJson(
    const std::string& json_str,
    const std::string& conversation_id,
    const std::string& message_id,
    const std::string& content_id,
    TextMessageEntity* text_entity) {
  CHECK_ON_LOOPER(checker_, "ParseReplaceJson");
  // The message and conversation ids become map keys and the content id is needed to find the
  // entity again, so none of them may be empty.
  if (conversation_id.empty() || message_id.empty() || content_id.empty()) {
    KLOG(1) << "[SSE-REPLACE] ParseReplaceJson failed, empty params:"
            << ", conversation_id = " << conversation_id
            << ", message_id = " << message_id
            << ", content_id = " << content_id;
    return {};
  }
  base::json::JsonValue json;
  if (json.ParseFromJson(json_str, json_str.size(), 2, true) != 0) {
    KLOG(1) << "[SSE-REPLACE] ParseReplaceJson failed, cannot prase from "
               "json_str: "
            << LogExcerpt(json_str);
    return {};
  }
  ReplaceObject object;
  object.content_id = content_id;
  // Remembers which entity the mark belongs to, since the pointer itself is not kept.
  // UpdateEntityContent looks the entity up by this key.
  if (text_entity)
    object.entity_custom_key = text_entity->custom_key();
  TryGetJsonString(json["id"], object.replace_id);
  TryGetJsonString(json["topic"], object.topic);
  TryGetJsonString(json["display"], object.display_type);
  TryGetJsonString(json["style"], object.style);
  TryGetJsonString(json["replaceBefore"], object.replace_before);
  TryGetJsonString(json["replaceAfter"], object.replace_after);
  // A status that is absent or not an integer leaves the field at its initial value.
  if (json["status"].IsInteger())
    object.status = json["status"].AsInteger();
  if (json.IsObject() && json.Contain("multimedias"))
    object.multimedias = json["multimedias"];
  KLOG(6) << "[SSE-REPLACE] JSON fields parsed successfully, results: "
          << "object.replace_id = " << LogExcerpt(object.replace_id)
          << ", object.topic = " << LogExcerpt(object.topic)
          << ", object.status = " << object.status
          << ", object.display_type = " << LogExcerpt(object.display_type)
          << ", object.style = " << LogExcerpt(object.style)
          << ", object.replace_before = " << LogExcerpt(object.replace_before)
          << ", object.replace_after = " << LogExcerpt(object.replace_after)
          << ", object.multimedias = "
          << LogExcerpt(object.multimedias.ToStyledString());

  // The order matters. VerifyReplaceType sets the type and narrows multimedias to one element,
  // GetRegexReplacement builds on both, and GetMatchedStrInfo needs the finished expression and
  // replacement.
  VerifyReplaceType(object);
  BuildRegexPattern(object);
  GetRegexReplacement(object);
  ReplaceResult result;
  GetMatchedStrInfo(object, text_entity, result);
  KLOG(6) << "[SSE-REPLACE] ParseReplaceJson done, results: "
          << "object.type = " << object.type
          << ", object.regex_pattern = " << LogExcerpt(object.regex_pattern)
          << ", object.replacement = " << LogExcerpt(object.replacement)
          << ", object.cache_key = " << object.cache_key
          << ", object.content_id = " << object.content_id
          << ", object.entity_custom_key = " << object.entity_custom_key;
  // There is no cache key for an object without a type, for any status but 0, or for an answer
  // that may be shown. The caller then gets the span and the text alone, and nothing is kept for
  // later.
  if (object.cache_key.empty())
    return result;
  // Copied before AddDataIntoMap, which moves the object away.
  result.cache_key = object.cache_key;
  result.replace_id = object.replace_id;
  result.multimedia_json = object.multimedias.ToStyledString();
  if (object.type == "answer") {
    // If the same answer is already kept for this content, the caller gets an empty result, and
    // the span found above is dropped with it.
    if (AddDataIntoMap(object, conversation_id, message_id, content_id))
      return result;
    return {};
  }
  return result;
}

// Leaves type empty whenever nothing usable is found, which later turns the mark into its neutral
// form. On success multimedias changes from an array to the one chosen element.
void ReplaceBizServiceImpl::VerifyReplaceType(ReplaceObject& object) {
  KLOG(6) << "[SSE-REPLACE] object display_type = "
          << LogExcerpt(object.display_type);
  if (IsMediaboxType(object.display_type)) {
    KLOG(6) << "[SSE-REPLACE] mediabox types are currently unsupported";
    return;
  }
  if (IsMapboxType(object.display_type)) {
    KLOG(6) << "[SSE-REPLACE] mapbox types are currently unsupported";
    return;
  }
  if (!object.multimedias.IsArray()) {
    KLOG(6) << "[SSE-REPLACE] multimedias is not array, verify replace type "
               "failed";
    return;
  }
  // The first image or answer wins, and a video ends the search. An unknown type followed by an
  // image gives "image"; a video followed by an image gives no type.
  for (size_t i = 0; i < object.multimedias.Size(); ++i) {
    const base::json::JsonValue& element = object.multimedias[i];
    std::string type;
    TryGetJsonString(element["type"], type);
    if (type == "image" || type == "answer") {
      object.type = type;
      // element refers into the array that is about to be overwritten, so it is copied out first.
      // The loop must also end here, since multimedias is no longer that array.
      base::json::JsonValue chosen = element;
      object.multimedias = std::move(chosen);
      break;
    }
    if (type == "video") {
      KLOG(6) << "[SSE-REPLACE] video type is currently unsupported";
      break;
    }
  }
  KLOG(6) << "[SSE-REPLACE] VerifyReplaceType, type = " << object.type
          << ", multimedias = "
          << LogExcerpt(object.multimedias.ToStyledString());
}

void ReplaceBizServiceImpl::BuildRegexPattern(ReplaceObject& object) {
  // For id "r-1" with nothing before or after, the expression is
  // (!)?\[[^\]\r\n]*\]\(@replace=r\-1\)(\n)?. The optional "!" makes it match both
  // [](@replace=r-1) and ![image](@replace=r-1), so a mark can be replaced again when its status
  // changes. replace_before goes in unescaped, as an expression of its own, while the id is
  // matched literally.
  std::string pattern = "(!)?" + object.replace_before + kLinkText +
                        "\\(@replace=" + EscapeLiteral(object.replace_id) +
                        "\\)";
  // The line break after a mark is taken along only when the object brings no surroundings of its
  // own; otherwise replace_after alone decides what follows.
  if (!object.replace_before.empty() || !object.replace_after.empty())
    pattern += object.replace_after;
  else
    pattern += "(\\n)?";
  object.regex_pattern = std::move(pattern);
}

void ReplaceBizServiceImpl::GetRegexReplacement(ReplaceObject& object) {
  // An object without a type gets the neutral mark whatever its status, as does any object with
  // status 2.
  if (object.type.empty() || object.status == 2) {
    object.replacement = ReplaceMark(object.replace_id);
    return;
  }
  // Names the type but keeps the id, for example ![image](@replace=r-1), so a later object with
  // the same id still finds the mark.
  if (object.status == 1) {
    object.replacement =
        "![" + object.type + "](@replace=" + object.replace_id + ")";
    return;
  }
  // Any other status leaves both the replacement and the cache key as they were.
  if (object.status != 0) {
    KLOG(1) << "[SSE-REPLACE] GetRegexReplacement failed, invalid replace "
               "status, status = "
            << object.status;
    return;
  }
  if (object.type == "answer") {
    KLOG(6) << "[SSE-REPLACE] enable_show_answer = " << Bit(!show_answer_mask_);
    // Returns before a cache key is set, which tells ParseReplaceJson not to keep the answer: its
    // title goes straight into the text. A title that is not a string gives empty text.
    if (!show_answer_mask_) {
      object.replacement = object.multimedias["title"].IsString()
                               ? object.multimedias["title"].AsString()
                               : std::string();
      return;
    }
  }
  // The key comes from the chosen element's JSON, so equal media share a key and any change in the
  // JSON gives a new one. For an answer, the replacement made from it is also the text that
  // UpdateEntityContent searches for when the mask is lifted.
  object.cache_key = "@replace_" + object.type + "&" +
                     util::crypto::Md5(object.multimedias.ToStyledString());
  object.replacement = "![" + object.cache_key + "](" +
                       std::string(kReplacePlaceholderUrl) + ")";
}

void ReplaceBizServiceImpl::GetMatchedStrInfo(const ReplaceObject& object,
                                              TextMessageEntity* text_entity,
                                              ReplaceResult& result) {
  // Without an entity there is no text to search, so the span stays unset, but ParseReplaceJson
  // goes on and can still fill in the cache key.
  if (!text_entity) {
    KLOG(1) << "[SSE-REPLACE] text_entity os nullptr, ReplaceTextInTextEntity "
               "failed";
    return;
  }
  const std::string& text = text_entity->GetMutableText().text();
  std::string matched;
  int64_t position = 0;
  if (!FindFirstRegexMatch(text, object.regex_pattern, &matched, &position)) {
    KLOG(1) << "[SSE-REPLACE] failed find matched str, regex_pattern = "
            << LogExcerpt(object.regex_pattern)
            << ", text = " << LogExcerpt(text);
    return;
  }
  // Both numbers count bytes of UTF-8 text, not characters. They are valid only while the entity's
  // text stays as it was during the search.
  result.start = position;
  result.length = static_cast<int64_t>(matched.size());
  result.replace_text = object.replacement;
}

// Reports the first match of the whole expression; groups are ignored. On false, matched is empty
// and position is 0, whether the text has no match, the expression does not compile or a limit was
// hit.
bool ReplaceBizServiceImpl::FindFirstRegexMatch(const std::string& input,
                                                const std::string& pattern,
                                                std::string* matched,
                                                int64_t* position) {
  matched->clear();
  *position = 0;
  if (input.empty() || pattern.empty()) {
    KLOG(6) << "[SSE-REPLACE] regex match failed, input_str.empty() = "
            << Bit(input.empty())
            << ", regex_pattern.empty() = " << Bit(pattern.empty());
    return false;
  }
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  // PCRE2_UTF makes PCRE2 read whole characters and refuse a pattern that is not valid UTF-8. \C
  // is forbidden because it matches a single byte and could end a match inside a character.
  std::unique_ptr<pcre2_code, CodeDeleter> code(pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
      PCRE2_UTF | PCRE2_NEVER_BACKSLASH_C, &error, &error_offset, nullptr));
  if (!code) {
    PCRE2_UCHAR message[256];
    // The size is wanted in code units, which sizeof gives here because a unit is one byte.
    pcre2_get_error_message(error, message, sizeof(message));
    KLOG(1) << "[SSE-REPLACE] regex pattern refused at " << error_offset << ": "
            << reinterpret_cast<const char*>(message);
    return false;
  }
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context(
      pcre2_match_context_create(nullptr));
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!context || !data)
    return false;
  // The limits are held by the match context, so they have no effect unless that context is passed
  // to pcre2_match below.
  pcre2_set_match_limit(context.get(), kMatchLimit);
  pcre2_set_depth_limit(context.get(), kDepthLimit);
  pcre2_set_heap_limit(context.get(), kHeapLimitKiB);
  const int rc =
      pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(input.data()),
                  input.size(), 0, 0, data.get(), context.get());
  // Every failure is negative. No match is an ordinary outcome and is logged as such; the other
  // codes cover an exceeded limit or a text that is not valid UTF-8.
  if (rc < 0) {
    if (rc == PCRE2_ERROR_NOMATCH) {
      KLOG(6) << "[SSE-REPLACE] find no matches";
    } else {
      KLOG(1) << "[SSE-REPLACE] regex search stopped, code " << rc;
    }
    return false;
  }
  // The first pair holds the start and end of the whole match. An expression that uses \K in a
  // lookahead can report a start beyond the end, and the unsigned subtraction below would then
  // wrap to a huge length.
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  if (ovector[1] < ovector[0])
    return false;
  *position = static_cast<int64_t>(ovector[0]);
  matched->assign(input, ovector[0], ovector[1] - ovector[0]);
  return true;
}

// Returns false only for an answer that is already kept, in which case object is not moved. Two
// entries count as the same when content id and replace id agree within one message.
bool ReplaceBizServiceImpl::AddDataIntoMap(ReplaceObject& object,
                                           const std::string& conversation_id,
                                           const std::string& message_id,
                                           const std::string& content_id) {
  KLOG(6) << "[SSE-REPLACE] AddDataIntoMap, conversation_id = "
          << conversation_id << ", message_id = " << message_id;
  auto found = msgid_to_objects_map.find(message_id);
  if (found == msgid_to_objects_map.end()) {
    // The first object of a message also lists the message under its conversation. Later objects
    // skip that step, so the id is not listed again.
    msgid_to_objects_map[message_id].push_back(std::move(object));
    convid_to_msgids_map_[conversation_id].push_back(message_id);
    return true;
  }
  for (ReplaceObject& kept : found->second) {
    if (kept.content_id == content_id && kept.replace_id == object.replace_id) {
      // Counts another use of the same answer. ClearDataByMessageid takes one off per call, so the
      // entry then lasts one call longer.
      ++kept.count;
      return false;
    }
  }
  found->second.push_back(std::move(object));
  return true;
}

// Releases one use of every answer kept for the message. Entries that reach 0 are removed, and
// only when none is left does the message leave both maps. A message with nothing kept is ignored.
void ReplaceBizServiceImpl::ClearDataByMessageid(
    const std::string& conversation_id,
    const std::string& message_id) {
  CHECK_ON_LOOPER(checker_, "ClearDataByMessageid");
  KLOG(6) << "[SSE-REPLACE] ClearDataByMessageid, conversation_id = "
          << conversation_id << ", message_id = " << message_id;
  auto found = msgid_to_objects_map.find(message_id);
  if (found == msgid_to_objects_map.end())
    return;
  std::vector<ReplaceObject>& objects = found->second;
  for (ReplaceObject& object : objects) {
    KLOG(6) << "[SSE-REPLACE] ClearDataByMessageid, reduce count, "
               "object.replace_id = "
            << object.replace_id << ", before object.count = " << object.count;
    --object.count;
  }
  objects.erase(std::remove_if(objects.begin(), objects.end(),
                               [](const ReplaceObject& object) {
                                 return object.count == 0;
                               }),
                objects.end());
  if (!objects.empty())
    return;
  KLOG(6) << "[SSE-REPLACE] ClearDataByMessageid, remove message_id from "
             "convid_to_msgids_map_";
  // This ends the life of the vector that objects refers to, so objects must not be used from here
  // on.
  msgid_to_objects_map.erase(found);
  auto conversation = convid_to_msgids_map_.find(conversation_id);
  if (conversation == convid_to_msgids_map_.end())
    return;
  std::vector<std::string>& ids = conversation->second;
  ids.erase(std::remove(ids.begin(), ids.end(), message_id), ids.end());
  // A conversation without messages is removed as well. OnAnswerMaskStateChanged tests whether the
  // map is empty, and a leftover entry would make it look as if something were waiting.
  if (ids.empty()) {
    KLOG(6) << "[SSE-REPLACE] ClearDataByMessageid, remove conversation_id "
               "from convid_to_msgids_map_";
    convid_to_msgids_map_.erase(conversation);
  }
}

void ReplaceBizServiceImpl::OnAnswerMaskStateChanged(bool show_answer_mask) {
  CHECK_ON_LOOPER(checker_, "OnAnswerMaskStateChanged");
  KLOG(6) << "[SSE-REPLACE] OnVerificationStateChanged, show_answer_mask = "
          << Bit(show_answer_mask);
  // Stored before the update, because HandelUpdate tests the member and would return at once on
  // the old value. Turning the mask back on only affects answers parsed later; those already
  // revealed are not touched.
  show_answer_mask_ = show_answer_mask;
  if (!show_answer_mask && !convid_to_msgids_map_.empty() &&
      !msgid_to_objects_map.empty()) {
    HandelUpdate();
  }
}

void ReplaceBizServiceImpl::HandelUpdate() {
  if (show_answer_mask_ || msgid_to_objects_map.empty()) {
    KLOG(6) << "[SSE-REPLACE] show_answer_mask_ = " << Bit(show_answer_mask_)
            << ", replace info is empty = "
            << Bit(msgid_to_objects_map.empty());
    return;
  }
  // Revealing edits text entities, whose reports may reach this service
  // again: work on copies.
  const auto conversations = convid_to_msgids_map_;
  const auto objects = msgid_to_objects_map;
  // Walks the conversation map because an object does not carry its conversation id, which is
  // needed to find the message again.
  for (const auto& [conversation_id, message_ids] : conversations) {
    for (const std::string& message_id : message_ids) {
      auto found = objects.find(message_id);
      if (found == objects.end()) {
        KLOG(6) << "[SSE-REPLACE] msg_id not found in msgid_to_objects_map: "
                << message_id;
        continue;
      }
      for (const ReplaceObject& object : found->second) {
        // multimedias is the single answer element by now, so the title sits at its top level. It
        // takes the place of the masked mark held in object.replacement.
        std::string title;
        TryGetJsonString(object.multimedias["title"], title);
        UpdateEntityContent(conversation_id, message_id, object.content_id,
                            object.entity_custom_key, object.replacement,
                            title);
      }
    }
  }
  // The kept answers have had their turn, including those whose entity was not found, so a second
  // change of state does not go through them again.
  convid_to_msgids_map_.clear();
  msgid_to_objects_map.clear();
}

// Walks from conversation to message, content and entity, and gives up quietly at the first step
// that is missing. Ids are looked up anew because any of these may have gone since the answer was
// parsed.
void ReplaceBizServiceImpl::UpdateEntityContent(
    const std::string& conversation_id,
    const std::string& message_id,
    const std::string& content_id,
    const std::string& entity_custom_key,
    const std::string& match_str,
    const std::string& title) {
  ChatConversation* conversation =
      ChatConversationManager::GetInstance()->GetConversation(conversation_id);
  if (!conversation) {
    KLOG(1) << "[SSE-REPLACE] update entity content failed, conversation not "
               "found, conversation_id = "
            << conversation_id;
    return;
  }
  ChatMessagePosition message = conversation->FindChatMessageById(message_id);
  if (!message.message || message.position == -1) {
    KLOG(1) << "[SSE-REPLACE] update entity content failed, message not "
               "found, message_id = "
            << message_id;
    return;
  }
  auto [content_idx, content] =
      message.message->FindChatMessageContent(content_id);
  if (!content || content_idx == -1) {
    KLOG(1) << "[SSE-REPLACE] update entity content failed, content not "
               "found, content_id = "
            << content_id;
    return;
  }
  auto [entity_idx, entity] =
      content->Find([&entity_custom_key](const IChatMessageEntity& candidate) {
        return candidate.custom_key() == entity_custom_key;
      });
  if (!entity || entity_idx == -1) {
    KLOG(1) << "[SSE-REPLACE] update entity content failed, entity not "
               "found, entity_custom_key = "
            << entity_custom_key;
    return;
  }
  // The key alone does not prove the kind of entity, so the cast is checked before any text is
  // read.
  auto* text_entity = dynamic_cast<IChatTextEntity*>(entity);
  if (!text_entity) {
    KLOG(1) << "[SSE-REPLACE] update entity content failed, text_entity is "
               "nullptr";
    return;
  }
  const std::string text = text_entity->GetText();
  const size_t offset = text.find(match_str);
  // find returns 0 for an empty string, so without the first test the title would go in at the
  // start of the text.
  if (match_str.empty() || offset == std::string::npos) {
    KLOG(6) << "[SSE-REPLACE] replace text not found, text = "
            << LogExcerpt(text) << ", match_str = " << LogExcerpt(match_str);
    return;
  }
  // The offset was found in a copy of the text taken just above, so nothing may change the entity
  // between the two steps. Offset and length are in bytes.
  content->ForceReplaceMessageEntityText(
      static_cast<uint64_t>(entity_idx), static_cast<int64_t>(offset),
      static_cast<int64_t>(match_str.size()), title);
}

// An exact comparison that minds upper and lower case: "book" matches, "Book" does not. A match
// makes VerifyReplaceType stop before it looks at the media list, even if that holds an image.
bool ReplaceBizServiceImpl::IsMediaboxType(const std::string& display_type) {
  static const std::unordered_set<std::string> kTypes = {
      "imageBox",     "videoBox", "musicBox",
      "loadingImage", "book",     "loadingVideo"};
  return kTypes.count(display_type) > 0;
}

// Has the same effect as the mediabox check. The versioned names are listed one by one, as no
// prefix is compared.
bool ReplaceBizServiceImpl::IsMapboxType(const std::string& display_type) {
  static const std::unordered_set<std::string> kTypes = {
      "surroundings", "surroundingsV2", "locations",
      "locationsV2",  "routePlan",      "financialData"};
  return kTypes.count(display_type) > 0;
}

}  // namespace kevda

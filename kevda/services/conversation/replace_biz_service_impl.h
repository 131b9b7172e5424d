// The answer replacement service. A streamed answer marks a place with a
// markdown link to "@replace=<rule id>"; the rule arrives separately. The
// service finds the first mark of the rule in the text entity and says what
// replaces it: a placeholder image link whose key names a replace entity
// (image boxes, and answer boxes while the answer mask is shown), an
// answer's title, or a plain mark. Answers kept behind the mask are
// revealed, in the text entities, when the mask lifts.
//
// The server's rule texts go into a regular expression: the rule id is
// matched literally, and the expression runs with match and depth limits; a
// pattern that does not compile or hits a limit counts as a mark not found.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/json_value.h"
#include "base/threading/looper_checker.h"
#include "kevda/services/chat/replace_biz_service.h"
#include "kevda/services/parental_verify/parental_verify_listener.h"

namespace kevda {

// The address of every placeholder; the page that renders the answer
// recognises it.
inline constexpr char kReplacePlaceholderUrl[] = "https://placeholder";

// One parsed rule with the values derived from it.
struct ReplaceObject {
  int64_t status = 0;
  std::string replace_id;
  std::string topic;
  std::string display_type;
  std::string style;
  // Expression text matched right before and right after the link.
  std::string replace_before;
  std::string replace_after;
  // The candidates, then the chosen element.
  base::json::JsonValue multimedias;
  // "image", "answer" or empty.
  std::string type;
  std::string regex_pattern;
  std::string replacement;
  std::string cache_key;
  std::string content_id;
  std::string entity_custom_key;
  // How often the same rule was kept for the same content of the message.
  int32_t count = 1;
};

// Keeps the replacement rules of streamed answers until the answer mask
// lets them show.
//
// Main looper only, like the messages it edits: the answers' contents and
// messages call it there and the parental check reports there; the entry
// points check it. FindFirstRegexMatch reads nothing of it.
class ReplaceBizServiceImpl
    : public ReplaceBizService,
      public std::enable_shared_from_this<ReplaceBizServiceImpl>,
      public ParentalVerifyListener {
 public:
  ReplaceBizServiceImpl();
  ~ReplaceBizServiceImpl() override;

  ReplaceBizServiceImpl(const ReplaceBizServiceImpl&) = delete;
  ReplaceBizServiceImpl& operator=(const ReplaceBizServiceImpl&) = delete;

  void OnInit() override;
  void OnUnInit() override;
  ReplaceResult ParseReplaceJson(const std::string& json_str,
                                 const std::string& conversation_id,
                                 const std::string& message_id,
                                 const std::string& content_id,
                                 TextMessageEntity* text_entity) override;
  void ClearDataByMessageid(const std::string& conversation_id,
                            const std::string& message_id) override;

  // ParentalVerifyListener
  void OnAnswerMaskStateChanged(bool show_answer_mask) override;

  // The first match of `pattern` in `input`: the matched text and its byte
  // offset. False when nothing matches, the pattern does not compile or the
  // search hits its limits.
  static bool FindFirstRegexMatch(const std::string& input,
                                  const std::string& pattern,
                                  std::string* matched,
                                  int64_t* position);

 private:
  void VerifyReplaceType(ReplaceObject& object);
  void BuildRegexPattern(ReplaceObject& object);
  void GetRegexReplacement(ReplaceObject& object);
  void GetMatchedStrInfo(const ReplaceObject& object,
                         TextMessageEntity* text_entity,
                         ReplaceResult& result);
  bool AddDataIntoMap(ReplaceObject& object,
                      const std::string& conversation_id,
                      const std::string& message_id,
                      const std::string& content_id);
  void HandelUpdate();
  void UpdateEntityContent(const std::string& conversation_id,
                           const std::string& message_id,
                           const std::string& content_id,
                           const std::string& entity_custom_key,
                           const std::string& match_str,
                           const std::string& title);
  static bool IsMediaboxType(const std::string& display_type);
  static bool IsMapboxType(const std::string& display_type);

  std::unordered_map<std::string, std::vector<std::string>>
      convid_to_msgids_map_;
  std::unordered_map<std::string, std::vector<ReplaceObject>>
      msgid_to_objects_map;
  // Without the parental-verification service the mask counts as not shown.
  bool show_answer_mask_ = false;
  const base::threading::LooperChecker checker_{"ReplaceBizService"};
};

}  // namespace kevda

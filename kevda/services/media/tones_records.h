// The voices (tones) that a user can choose for reading answers aloud and
// for calls, as the voice list request returns them: the voice chosen for an
// agent, the catalogue voices, the user's own voices, the voices offered in
// calls and the guide words shown with them. Each record mirrors the message
// of the same name of the long connection's user-assets protocol, field for
// field and in the same order.
//
// Plain values: they belong to no looper. The tones controller fills them on
// kevda's main looper and hands them to its callers there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kevda/services/media/replace_rule.h"

namespace kevda {

// The voice chosen for an agent.
class TTSConfig {
 public:
  bool autoplay = false;
  std::string tone_id;
  int32_t source = 0;
  std::string tone_name;
};

// One voice of the catalogue.
class TTSTone {
 public:
  int32_t order = 0;
  std::string tone_id;
  std::string tone_name;
  std::string tag;
  int32_t on_call_ui_type = 0;
  int32_t source = 0;
  float speed = 0;
  std::string gender;
  std::string call_type;
  std::string sample;
};

// A voice that the user has made.
class UserTTSConfig {
 public:
  int64_t id = 0;
  bool autoplay = false;
  std::string tone_id;
  int32_t source = 0;
  std::string tone_name;
  std::string input_text;
  int32_t status = 0;
  std::string sample;
  std::string call_type;
};

// A voice offered in calls.
class OnCallTone {
 public:
  int32_t order = 0;
  std::string tone_id;
  std::string tone_name;
  std::string tag;
  int32_t on_call_ui_type = 0;
  int32_t source = 0;
  float speed = 0;
  std::string call_tag;
  std::string sample;
  bool update_on_select = false;
};

// The guide texts shown with the voices and the rules that highlight words
// in them.
class GrayGuideWords {
 public:
  std::string index_page_words;
  std::string on_call_words;
  // In the server's order.
  std::vector<std::shared_ptr<ReplaceRule>> replace_rules;
  bool red_dot = false;
  // The voices the guide words are shown with.
  std::vector<std::string> tone_ids;
};

// Everything one voice list request returns. The lists hold shared records:
// copying a TonesInfo copies the pointers, so the copies share the voices,
// and a change made through one copy shows in the other.
struct TonesInfo {
  // Null when the reply has no guide words.
  std::shared_ptr<GrayGuideWords> gray_guide_words;
  std::vector<std::shared_ptr<OnCallTone>> on_call_tones;
  std::vector<std::shared_ptr<TTSTone>> tts_tones;
  std::vector<std::shared_ptr<UserTTSConfig>> user_tts_tones;
  std::vector<std::shared_ptr<TTSConfig>> agent_tts_tones;
};

}  // namespace kevda

// The novice-guidance service (business service 24): the example projects
// offered to a new user, read from remote configuration per UI language, and
// the user's progress through them, kept in a per-user key-value file.
//
// Main looper only: the models, the project service and the account and
// configuration notifications call it there.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

// One guidance in one language; all six strings empty when nothing matched.
struct GuidanceInfo {
  GuidanceInfo();
  GuidanceInfo(const GuidanceInfo&);
  GuidanceInfo(GuidanceInfo&&) noexcept;
  GuidanceInfo& operator=(const GuidanceInfo&);
  GuidanceInfo& operator=(GuidanceInfo&&) noexcept;
  ~GuidanceInfo();

  std::string icon_light;
  std::string icon_dark;
  std::string title;
  std::string prompt;
  std::string question;
  std::string language_tag;
};

using GuidanceInfoList = std::vector<std::pair<std::string, GuidanceInfo>>;

class ProjectNoviceGuidanceBizService : public BizService {
 public:
  ~ProjectNoviceGuidanceBizService() override = default;

  // The entries whose language is the current UI language, in configuration
  // order; no fallback to another language.
  virtual GuidanceInfoList GetNoviceGuidanceInfos() = 0;
  // First match in list order, any language; empty when none matches.
  virtual std::string GetGuidancePromptByTitle(const std::string& title) = 0;
  virtual GuidanceInfo GetGuidanceInfoByTitle(const std::string& title) = 0;
  // -1 nothing stored (or no store), 0 offered, 1 chosen, 2 completed.
  virtual void SetNoviceGuidanceStatus(int32_t status) = 0;
  virtual int32_t GetNoviceGuidanceStatus() = 0;
  virtual void SetNoviceGuidanceProjectTitle(const std::string& title) = 0;
  virtual std::string GetNoviceGuidanceProjectTitle() = 0;
  // The in-memory switch of the guide project "newer_guide".
  virtual void SetEnableShowGuidance(bool enable) = 0;
  virtual bool GetEnableShowGuidance(const std::string& project_id) = 0;
  virtual bool IsGuidanceInfoAvailable() = 0;
};

// The languages each configured item is read in, in this order.
inline constexpr const char* kSupportedGuidanceLanguageTags[] = {
    "zh-CN", "zh-HK", "en-US"};

enum class GuidanceParseResult {
  kEmpty,      // no text: nothing changes
  kNotJson,    // not JSON, or not an array: nothing changes
  kNotObject,  // an element is not an object: the whole update is dropped
  kParsed,
};

// Reads the configuration text of "project_novice_guidance_info" into
// `out` (only on kParsed). Each item is read once per supported tag into one
// record that is not cleared between tags, so a language without its own
// texts inherits those of the tag before it.
GuidanceParseResult ParseNoviceGuidanceConfig(const std::string& text,
                                              GuidanceInfoList& out);

// Puts the novice-guidance service into the registry's factory table.
void RegisterProjectNoviceGuidanceServices();

}  // namespace kevda

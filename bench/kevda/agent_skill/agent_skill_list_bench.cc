// A cached agent skill list as the chat input box gets it: 100 skills in 10
// categories (about 150 KB of JSON) read from the user's store, parsed,
// turned into skill records and Variant maps and filtered for the page, as
// the skill list manager, the skill service and the kAgentSkill model do;
// beside the base library's JSON parse of the same text alone. Alternated
// rounds.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "alternated_runs.h"
#include "base/json/json_value.h"
#include "base/variant/variant.h"
#include "base/zkv/zkv.h"
#include "kevda/services/agent_skill/agent_skill_biz_service_impl.h"
#include "kevda/services/agent_skill/agent_skill_records.h"
#include "quenmark/models/agent_skill/agent_skill_biz_model.h"

namespace {

using base::json::JsonValue;
using base::variant::Variant;

constexpr char kKey[] = "skills_list_info_a1_zh-CN";
constexpr int kCategories = 10;
constexpr int kSkillsPerCategory = 10;

std::string Dir() {
  return (std::filesystem::temp_directory_path() / "agent_skill_bench")
      .string();
}

std::string Words(const std::string& seed, size_t size) {
  std::string text;
  while (text.size() < size)
    text += seed + " and more words of a prompt ";
  text.resize(size);
  return text;
}

// The styled text the manager stores for an accepted reply.
std::string ListText() {
  JsonValue data(base::json::kJsonObject);
  for (int c = 0; c < kCategories; ++c) {
    JsonValue skills(base::json::kJsonArray);
    for (int s = 0; s < kSkillsPerCategory; ++s) {
      const std::string id = std::to_string(c) + "_" + std::to_string(s);
      JsonValue detail(base::json::kJsonObject);
      detail.SetJsonObject("skillTitle", "Skill title " + id);
      detail.SetJsonObject("skillPrompt", Words("Prompt " + id, 330));
      detail.SetJsonObject("skillSubtitle", "Subtitle of " + id);
      detail.SetJsonObject("skillTitleIconLight",
                           "https://cdn.example/icons/light/" + id + ".png");
      detail.SetJsonObject("skillTitleIconDark",
                           "https://cdn.example/icons/dark/" + id + ".png");
      detail.SetJsonObject("backGroundColorLight", "#f5f6f7");
      detail.SetJsonObject("backGroundColorDark", "#1b1c1d");
      detail.SetJsonObject("defaultData", Words("Default " + id, 130));
      detail.SetJsonObject("placeHolder", "Ask about " + id);
      detail.SetJsonObject("needPreload", s % 2 == 0);
      detail.SetJsonObject("dataApiId", "api-" + id);
      detail.SetJsonObject("skillExt", R"({"k":"v","n":1})");
      detail.SetJsonObject("bannerId", 1000 + c * 10 + s);
      JsonValue media(base::json::kJsonArray);
      JsonValue item(base::json::kJsonObject);
      item.SetJsonObject("type", "image");
      item.SetJsonObject("url", "https://cdn.example/media/" + id + ".jpg");
      item.SetJsonObject("fileName", id + ".jpg");
      item.SetJsonObject("fileResourceId", "res-" + id);
      item.SetJsonObject("size", 123456);
      media.AddaJsonObject(std::move(item));
      detail.SetJsonObject("multimedia", std::move(media));
      JsonValue skill(base::json::kJsonObject);
      skill.SetJsonObject("skillType", "prompt");
      // One skill in ten is of an action the page cannot handle.
      skill.SetJsonObject("skillAction", s == 9 ? 13 : s);
      skill.SetJsonObject("skillId", "skill-" + id);
      skill.SetJsonObject("skillIcon",
                          "https://cdn.example/icons/" + id + ".png");
      skill.SetJsonObject("skillName", "Skill " + id);
      skill.SetJsonObject("pluginId", "plugin-" + id);
      skill.SetJsonObject("modelId", "model-" + id);
      skill.SetJsonObject("cmsId", "cms-" + id);
      skill.SetJsonObject("tabExp", "tab");
      skill.SetJsonObject("skillStyle", 1);
      skill.SetJsonObject("bannerId", 2000 + c * 10 + s);
      skill.SetJsonObject("pinned", s < 2);
      skill.SetJsonObject("pinnedIndex", std::to_string(s));
      JsonValue functions(base::json::kJsonArray);
      JsonValue function(base::json::kJsonObject);
      function.SetJsonObject("functionId", "fn-" + id);
      function.SetJsonObject("isSelectable", true);
      functions.AddaJsonObject(std::move(function));
      skill.SetJsonObject("functionList", std::move(functions));
      JsonValue controls(base::json::kJsonArray);
      controls.AddaJsonObject("voice");
      controls.AddaJsonObject("upload");
      skill.SetJsonObject("notSupportControl", std::move(controls));
      skill.SetJsonObject("skillDetail", std::move(detail));
      skills.AddaJsonObject(std::move(skill));
    }
    JsonValue category(base::json::kJsonObject);
    category.SetJsonObject("sequenceId", "1024");
    category.SetJsonObject("skills", std::move(skills));
    data.SetJsonObject("category_" + std::to_string(c), std::move(category));
  }
  return data.ToStyledString();
}

struct Fixture {
  Fixture() {
    std::filesystem::create_directories(Dir());
    store = base::zkv::ZKV::Concurrent(
        Dir() + "/skills_info_zkv_file",
        base::zkv::ZKVVersionConfig::
            KeepOldVersionAndUseLatestVersionForNewFile());
    text = ListText();
    store->SetString(kKey, text, 5);
  }
  std::unique_ptr<base::zkv::ZKV> store;
  std::string text;
};

Fixture& Get() {
  static Fixture fixture;
  return fixture;
}

void BM_OursCachedListToReply(benchmark::State& state) {
  Fixture& f = Get();
  size_t kept = 0;
  for (auto _ : state) {
    const std::string text = f.store->GetString(kKey, "");
    JsonValue cached;
    if (cached.ParseFromJson(text, text.size()) != 0) {
      state.SkipWithError("cached text does not parse");
      return;
    }
    kevda::CGIAgentSkillListResult list;
    kevda::ParseAgentSkillListData(cached, list);
    // The service takes the records the manager gives up.
    Variant data = kevda::AgentSkillListToVariant(std::move(list));
    Variant page = tv::FilterSupportedSkills(std::move(data));
    kept = page.AsMap().size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(f.text.size());
  state.counters["categories"] = static_cast<double>(kept);
}

void BM_PeerJsonParseAlone(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    JsonValue parsed;
    benchmark::DoNotOptimize(parsed.ParseFromJson(f.text, f.text.size()));
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["bytes"] = static_cast<double>(f.text.size());
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Comparison list;
  list.name = "CachedSkillListToReply";
  list.configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMicrosecond);
  };
  list.sides = {{"ours", BM_OursCachedListToReply},
                {"json_parse_alone", BM_PeerJsonParseAlone}};
  alternated_runs::Add(list);
  return alternated_runs::Main(argc, argv, [] {
    std::error_code ec;
    std::filesystem::remove_all(Dir(), ec);
  });
}

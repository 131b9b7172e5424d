// Tests only: builds resources files entry by entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "resources_generated.h"

namespace kevda::test {

// One configured value of an entry. `text` fills the string, raw string, styled and file items,
// `reference` only a kReference item; kNoItem writes a value that has no item.
struct CandidateSpec {
  enum Item { kString, kRawString, kReference, kFile, kStyled, kNoItem };

  std::optional<std::string> locale;  // absent: no locale field
  uint32_t density = 0;
  int32_t night = 0;
  Item item = kString;
  std::string text;
  uint32_t reference = 0;
};

struct EntrySpec {
  uint32_t entry_id = 0;
  std::vector<CandidateSpec> candidates;
};

// Builds the buffer children first, because FlatBuffers cannot start a table or string while
// another table is open: values, then entries, then one type in one package, then the root table.
// Entries and candidates keep the given order, and duplicate entry ids are written as they are.
// With the default package and type, entry 7 gets the id 0x7F010007.
inline std::vector<uint8_t> BuildResourcesFile(
    const std::vector<EntrySpec>& entries,
    uint32_t package_id = 0x7F,
    uint32_t type_id = 0x01) {
  using namespace kevda::res;
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<flatbuffers::Offset<ResEntry>> entry_offsets;
  for (const EntrySpec& entry : entries) {
    std::vector<flatbuffers::Offset<ResConfigValue>> values;
    for (const CandidateSpec& c : entry.candidates) {
      // Made before ResConfigBuilder opens its table, since creating a string inside an open table
      // fails an assertion. An empty locale still writes the field; an absent one leaves it out.
      auto locale = c.locale ? fbb.CreateString(*c.locale) : 0;
      ResConfigBuilder config(fbb);
      if (c.locale)
        config.add_locale(locale);
      config.add_density(c.density);
      config.add_ui_mode_night(c.night);
      auto config_offset = config.Finish();
      // A zero offset leaves a field out. CreateResItem takes reference, string, raw string,
      // styled string and file in that order, so the zeros in each case select the slot.
      flatbuffers::Offset<ResItem> item = 0;
      switch (c.item) {
        case CandidateSpec::kString:
          item = CreateResItem(fbb, 0,
                               CreateResString(fbb, fbb.CreateString(c.text)));
          break;
        case CandidateSpec::kRawString:
          item = CreateResItem(
              fbb, 0, 0, CreateResRawString(fbb, fbb.CreateString(c.text)));
          break;
        case CandidateSpec::kReference:
          item = CreateResItem(fbb, CreateResReference(fbb, 0, c.reference));
          break;
        case CandidateSpec::kFile:
          item = CreateResItem(
              fbb, 0, 0, 0, 0,
              CreateResFileReference(fbb, fbb.CreateString(c.text)));
          break;
        // ReadResourceItem has no branch for styled strings, so it returns false for this item, as
        // it does for the null item of kNoItem.
        case CandidateSpec::kStyled:
          item = CreateResItem(
              fbb, 0, 0, 0,
              CreateResStyledString(fbb, fbb.CreateString(c.text)));
          break;
        case CandidateSpec::kNoItem:
          break;
      }
      auto value = CreateResValue(fbb, 0, 0, false, item);
      values.push_back(CreateResConfigValue(fbb, config_offset, value));
    }
    entry_offsets.push_back(
        CreateResEntry(fbb, CreateResEntryId(fbb, entry.entry_id), 0, 0, 0, 0,
                       fbb.CreateVector(values)));
  }
  auto type = CreateResType(fbb, CreateResTypeId(fbb, type_id), 0,
                            fbb.CreateVector(entry_offsets));
  std::vector<flatbuffers::Offset<ResType>> types{type};
  auto package = CreateResPackage(fbb, CreateResPackageId(fbb, package_id), 0,
                                  fbb.CreateVector(types));
  std::vector<flatbuffers::Offset<ResPackage>> packages{package};
  fbb.Finish(CreateResTable(fbb, 0, fbb.CreateVector(packages)));
  // Copied out because the buffer belongs to `fbb` and is freed with it.
  return std::vector<uint8_t>(fbb.GetBufferPointer(),
                              fbb.GetBufferPointer() + fbb.GetSize());
}

// The layout of the file the application ships: entries 0-8 of type 1 in
// package 0x7F, each with a default value first and an "en" value second.
inline const char* const kShippedDefaultTexts[] = {
    "确定", "取消", "第%1$d页，共%2$d页", "已选择%lu项", "重试", "复制", "分享",
    "删除", "更多"};
// Paired with the default texts by index, so an insertion must go into both arrays and the loop
// bound of 9 below must follow. Paired formats take the same arguments, such as %lu at index 3.
inline const char* const kShippedEnglishTexts[] = {
    "OK",           "Cancel", "Page %1$d of %2$d",
    "%lu selected", "Retry",  "Copy",
    "Share",        "Delete", "More"};

inline std::vector<uint8_t> BuildShippedResourcesFile() {
  std::vector<EntrySpec> entries;
  for (uint32_t i = 0; i < 9; ++i) {
    EntrySpec entry;
    entry.entry_id = i;
    // Leaving the locale unset makes this the candidate without a locale field.
    CandidateSpec fallback;
    fallback.text = kShippedDefaultTexts[i];
    CandidateSpec english;
    english.locale = "en";
    english.text = kShippedEnglishTexts[i];
    entry.candidates = {fallback, english};
    entries.push_back(entry);
  }
  return BuildResourcesFile(entries);
}

}  // namespace kevda::test

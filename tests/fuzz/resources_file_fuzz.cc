// The resources file ("resources.fb"), read from the application's folder,
// where anything may have replaced it.
//
// Contract: nothing of a buffer is used before it verifies; a buffer that
// does not verify gives assets that find nothing; every entry of one that
// does can be looked up under any configuration, and what a lookup gives
// lies within the buffer's texts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "kevda/framework/mvvm/locale/locale.h"
#include "kevda/framework/mvvm/resources/assets.h"
#include "kevda/framework/mvvm/resources/resources_format.h"

namespace {

// The file's bytes in memory, as the assets read them from disk.
class MemoryFile : public kevda::AssetsFile {
 public:
  explicit MemoryFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const std::string& path() const override { return name_; }
  int Read(int64_t offset, std::vector<uint8_t>& out) override {
    if (offset < 0 || static_cast<uint64_t>(offset) > bytes_.size())
      return 22;  // EINVAL
    out.assign(bytes_.begin() + offset, bytes_.end());
    return 0;
  }
  uint64_t GetSize() override { return bytes_.size(); }
  const uint8_t* data() override { return bytes_.data(); }

 private:
  std::string name_ = "resources.fb";
  std::vector<uint8_t> bytes_;
};

std::vector<kevda::Configuration> Configurations() {
  std::vector<kevda::Configuration> out(4);
  out[1].SetLocales(kevda::LocaleList({kevda::Locale("en", "US")}));
  out[2].SetLocales(kevda::LocaleList(
      {kevda::Locale("zh", "Hans", "CN", ""), kevda::Locale("fr", "")}));
  out[3].SetLocales(kevda::LocaleList({kevda::Locale("", "")}));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<kevda::Configuration> kConfigurations =
      Configurations();
  // A vector's storage is aligned for any scalar, as a mapped file is.
  std::vector<uint8_t> bytes(data, data + size);
  const kevda::res::ResTable* table =
      kevda::GetVerifiedResTable(bytes.data(), bytes.size());
  std::vector<uint32_t> ids = {0, 0x7F010000, 0x7F010001};
  if (table) {
    for (const auto& [id, entry] : kevda::IndexResourceEntries(table)) {
      FUZZ_CHECK(entry != nullptr, "an indexed entry is null");
      ids.push_back(id);
    }
  }

  const std::string text(bytes.begin(), bytes.end());
  std::unique_ptr<kevda::Assets> assets = kevda::Assets::Open(
      "resources.fb", std::make_unique<MemoryFile>(std::move(bytes)));
  FUZZ_CHECK(assets != nullptr, "opening assets gave null");
  for (uint32_t id : ids) {
    for (const kevda::Configuration& configuration : kConfigurations) {
      kevda::ResourceValue value;
      const bool found = assets->GetValue(id, configuration, &value);
      if (!table) {
        FUZZ_CHECK(!found, "a buffer that does not verify answered a lookup");
        continue;
      }
      if (!found)
        continue;
      FUZZ_CHECK(value.kind == kevda::ResourceValue::kString ||
                     value.kind == kevda::ResourceValue::kFileOrReference,
                 "a lookup answered a kind it does not carry");
      if (!value.text.empty())
        FUZZ_CHECK(text.find(value.text) != std::string::npos,
                   "a looked-up text is not in the file");
    }
  }
  return 0;
}

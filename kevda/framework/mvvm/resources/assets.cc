#include "kevda/framework/mvvm/resources/assets.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/log/log_writer.h"
#include "base/mmap_file/mmap_file.h"
#include "kevda/framework/mvvm/locale/resource_locale.h"
#include "kevda/framework/mvvm/resources/asset_selection.h"
#include "kevda/framework/mvvm/resources/resources_format.h"
#include "resources_generated.h"
#include "util/crypto/crypto.h"
#include "util/file/file_util.h"

namespace kevda {

// --- Files
// ---------------------------------------------------------------------

AssetsFile::AssetsFile() = default;
AssetsFile::AssetsFile(const AssetsFile&) = default;
AssetsFile& AssetsFile::operator=(const AssetsFile&) = default;
AssetsFile::~AssetsFile() = default;

uint64_t AssetsFile::size() {
  if (!size_valid_) {
    size_ = GetSize();
    size_valid_ = true;
  }
  return size_;
}

const uint8_t* AssetsFile::buffer() {
  if (!buffer_valid_) {
    buffer_ = size() == 0 ? nullptr : data();
    buffer_valid_ = true;
  }
  return buffer_;
}

namespace {

class DiskAssetFile final : public AssetsFile {
 public:
  explicit DiskAssetFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const override { return path_; }

  int Read(int64_t offset, std::vector<uint8_t>& out) override {
    return util::file::ReadFileContent(path_, offset, out);
  }

  uint64_t GetSize() override {
    uint64_t length = 0;
    return util::file::GetFileLength(path_, length) ? length : 0;
  }

  const uint8_t* data() override {
    if (!mapping_) {
      // Exactly the length the size was taken from: a file that shrank in
      // between is refused rather than read past its mapping.
      const uint64_t length = size();
      if (length == 0)
        return nullptr;
      mapping_ = base::mmap_file::Mmap(path_, length, nullptr, false);
    }
    return mapping_ ? mapping_->data() : nullptr;
  }

 private:
  std::unique_ptr<base::mmap_file::MemoryMapping> mapping_;
  std::string path_;
};

class AppResAssetFile final : public AssetsFile {
 public:
  explicit AppResAssetFile(std::string name) : name_(std::move(name)) {}

  const std::string& path() const override { return name_; }

  int Read(int64_t offset, std::vector<uint8_t>& out) override {
    return util::file::ReadAppResFileContent(name_, offset, out);
  }

  uint64_t GetSize() override {
    uint64_t length = 0;
    const int err = util::file::GetAppResFileLength(name_, length);
    if (err != 0) {
      KLOG(1) << "read res error: path = " << name_ << ", err = " << err;
      return 0;
    }
    return length;
  }

  const uint8_t* data() override {
    if (!content_) {
      content_ = std::make_unique<std::vector<uint8_t>>(size(), 0);
      // A failed read leaves zeros, which never verify.
      if (!content_->empty())
        Read(0, *content_);
    }
    return content_->data();
  }

 private:
  std::string name_;
  std::unique_ptr<std::vector<uint8_t>> content_;
};

}  // namespace

std::unique_ptr<AssetsFile> AssetsFile::Of(const std::string& path) {
  return std::make_unique<DiskAssetFile>(path);
}

std::unique_ptr<AssetsFile> AssetsFile::OfAppRes(const std::string& name) {
  return std::make_unique<AppResAssetFile>(name);
}

// --- Lookup
// --------------------------------------------------------------------

namespace {

// One resource configuration as a lookup sees it; built on first sight.
struct ResourceConfigEntry {
  explicit ResourceConfigEntry(const res::ResConfig* config)
      : config_(config),
        resource_locale_(config && config->locale()
                             ? ResourceLocale(config->locale()->str())
                             : ResourceLocale()) {}

  CandidateFacts facts() const {
    CandidateFacts facts;
    facts.locale = &resource_locale_;
    facts.night = config_ ? config_->ui_mode_night() : 0;
    facts.density = config_ ? config_->density() : 0;
    return facts;
  }

  const res::ResConfig* config_;
  ResourceLocale resource_locale_;
};

}  // namespace

class AssetsImpl final : public Assets {
 public:
  AssetsImpl(std::string path, std::unique_ptr<AssetsFile> file)
      : path_(std::move(path)), file_(std::move(file)) {
    if (!file_) {
      KLOG(1) << "null buffer: " << path_;
      return;
    }
    const uint64_t size = file_->size();
    const uint8_t* data = file_->buffer();
    if (!data || size == 0) {
      KLOG(1) << "null buffer: " << file_->path();
      return;
    }
    table_ = GetVerifiedResTable(data, static_cast<size_t>(size));
    if (!table_) {
      KLOG(1) << "verify failed: path = " << file_->path() << ", md5 = "
              << util::crypto::Md5(std::string_view(
                     reinterpret_cast<const char*>(data), size));
      const size_t head = static_cast<size_t>(std::min<uint64_t>(size, 512));
      KLOG(6) << "head: "
              << util::crypto::Encode64(std::string_view(
                     reinterpret_cast<const char*>(data), head));
      return;
    }
    index_ = IndexResourceEntries(table_);
  }

  bool GetValue(uint32_t id,
                const Configuration& configuration,
                ResourceValue* out) const override {
    if (!out)
      return false;
    const res::ResItem* item = FindItem(id, configuration);
    ResourceItemValue value;
    if (!ReadResourceItem(item, &value))
      return false;
    switch (value.kind) {
      case ResourceItemValue::kFile:
        out->kind = ResourceValue::kFileOrReference;
        out->text.assign(value.text);
        return true;
      case ResourceItemValue::kString:
      case ResourceItemValue::kRawString:
        out->kind = ResourceValue::kString;
        out->text.assign(value.text);
        return true;
      case ResourceItemValue::kReference:
        out->kind = ResourceValue::kFileOrReference;
        out->reference_id = static_cast<int32_t>(value.reference);
        return true;
    }
    return false;
  }

  const std::string& path() const override { return path_; }

 private:
  const res::ResItem* FindItem(uint32_t id,
                               const Configuration& configuration) const {
    auto found = index_.find(id);
    if (found == index_.end() || !found->second->config_values())
      return nullptr;
    const SelectionTarget target = SelectionTarget::Of(configuration);
    const res::ResConfigValue* best = nullptr;
    CandidateFacts best_facts;
    for (const res::ResConfigValue* candidate :
         *found->second->config_values()) {
      if (!candidate)
        continue;
      const CandidateFacts facts = EntryFor(candidate->config()).facts();
      if (!CandidateMatches(facts, target))
        continue;
      if (!best || CandidateIsBetter(facts, best_facts, target)) {
        best = candidate;
        best_facts = facts;
      }
    }
    if (!best || !best->value())
      return nullptr;
    return best->value()->item();
  }

  const ResourceConfigEntry& EntryFor(const res::ResConfig* config) const {
    auto found = config_entries_.find(config);
    if (found == config_entries_.end())
      found = config_entries_.try_emplace(config, config).first;
    return found->second;
  }

  std::string path_;
  std::unique_ptr<AssetsFile> file_;
  const res::ResTable* table_ = nullptr;
  std::unordered_map<uint32_t, const res::ResEntry*> index_;
  // Keyed by the table's address inside the buffer; filled during lookups.
  // Entries never move (node-based map), so references into it stay valid.
  mutable std::unordered_map<const res::ResConfig*, ResourceConfigEntry>
      config_entries_;
};

std::unique_ptr<Assets> Assets::Open(std::string path,
                                     std::unique_ptr<AssetsFile> file) {
  return std::make_unique<AssetsImpl>(std::move(path), std::move(file));
}

}  // namespace kevda

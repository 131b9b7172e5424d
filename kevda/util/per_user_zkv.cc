#include "kevda/util/per_user_zkv.h"

#include <optional>
#include <utility>

#include "kevda/framework/runtime/data_dirs.h"
#include "util/file/file_util.h"

namespace kevda {

PerUserZkv::PerUserZkv(std::string file_name)
    : file_name_(std::move(file_name)) {}

PerUserZkv::~PerUserZkv() = default;

PerUserZkv::OpenResult PerUserZkv::Open() {
  const std::optional<std::string> dir = GetCurrentUserPreferencesDirPath();
  if (!dir) {
    // Whatever is open belongs to a user who is no longer signed in.
    zkv_.reset();
    return OpenResult::kNoUser;
  }
  const std::string file = util::file::MakeFilePath(*dir, file_name_);
  if (zkv_ && zkv_->path() == file)
    return OpenResult::kAlreadyOpen;
  zkv_.reset();
  zkv_ = base::zkv::ZKV::Concurrent(
      file, base::zkv::ZKVVersionConfig::
                KeepOldVersionAndUseLatestVersionForNewFile());
  return zkv_ ? OpenResult::kOpened : OpenResult::kFailed;
}

bool PerUserZkv::BelongsToAnotherUser() const {
  if (!zkv_)
    return false;
  const std::optional<std::string> dir = GetCurrentUserPreferencesDirPath();
  return dir && zkv_->path() != util::file::MakeFilePath(*dir, file_name_);
}

bool PerUserZkv::Close() {
  const bool was_open = zkv_ != nullptr;
  zkv_.reset();
  return was_open;
}

std::string PerUserZkv::path() const {
  return zkv_ ? zkv_->path() : std::string();
}

}  // namespace kevda

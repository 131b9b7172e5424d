/*
 * Keeps one small file per object that names the multipart upload last started for it, as two
 * lines: key, then upload id. Callers get the path from ResumeRecordPathFor and pass it to the
 * other functions, which treat an empty path as nothing to do. File errors are at most logged and
 * never reach the caller.
 */
#include "kevda/kelvo/kelvo_resume_record.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/log/log_writer.h"
#include "kevda/framework/interfaces/process_config.h"
#include "kevda/kelvo/kelvo_requests.h"
#include "util/crypto/digest.h"

namespace kevda::kelvo {

std::string ResumeRecordPathFor(const std::string& bucket_uri,
                                const std::string& object_path) {
  if (bucket_uri.empty() || object_path.empty())
    return "";
  const std::string cache = ProcessConfig()->GetCacheDir();
  if (cache.empty())
    return "";
  // The line break keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would
  // share one record. The cache folder must end in a separator, since the rest is appended
  // directly.
  const std::string name = bucket_uri + "\n" + object_path;
  return cache + "kelvo_uploads/" + util::crypto::Md5(name.data(), name.size());
}

ResumeRecord ReadResumeRecord(const std::string& path) {
  ResumeRecord record;
  if (path.empty())
    return record;
  std::ifstream in(path);
  std::getline(in, record.key);
  std::getline(in, record.upload_id);
  // The id goes into the abort's address as it is.
  if (!in || record.key.empty() || !IsSafeAddressPart(record.key) ||
      record.upload_id.empty() || !IsSafeAddressPart(record.upload_id))
    return ResumeRecord();
  return record;
}

void WriteResumeRecord(const std::string& path, const ResumeRecord& record) {
  if (path.empty())
    return;
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(),
                                      error);
  // Written beside and renamed over: a run killed meanwhile leaves the old
  // record or the new one, never half of one.
  const std::string next = path + ".new";
  {
    std::ofstream out(next, std::ios::trunc);
    out << record.key << '\n' << record.upload_id << '\n';
    // Flushing before the rename brings out write errors, such as a full disk, while the old
    // record is still in place.
    if (!out.flush()) {
      KLOG(3) << "resume record not written";
      std::filesystem::remove(next, error);
      return;
    }
  }
  std::filesystem::rename(next, path, error);
  if (error)
    KLOG(3) << "resume record not written: " << error.message();
}

// Comparing ids first keeps the record of a newer upload when an older one ends late.
void DropResumeRecord(const std::string& path, const std::string& upload_id) {
  if (path.empty() || upload_id.empty() ||
      ReadResumeRecord(path).upload_id != upload_id)
    return;
  std::error_code error;
  std::filesystem::remove(path, error);
}

}  // namespace kevda::kelvo

// The two listing answers of the object store (unfinished uploads of a key,
// parts of one upload), read the way an interrupted upload is looked for.
// Anyone who answers for the bucket writes them.
//
// Contract: a page reads the same every time; a matched upload's key is the
// asked key exactly and it is the first such upload; the parts are the
// page's "Part" children in order; and the parts check accepts only an
// unbroken run 1..n whose sizes are those the part size demands.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "base/xml/xml_stanza.h"
#include "fuzz_check.h"
#include "kevda/kelvo/kelvo_requests.h"
#include "kevda/kelvo/kelvo_upload_broken_point_provider.h"

namespace {

using kevda::kelvo::KelvoUploadPartInfo;

// The check's contract, written independently of it.
bool Acceptable(std::vector<KelvoUploadPartInfo> parts,
                uint64_t part_size,
                uint64_t file_size) {
  if (parts.empty() || part_size == 0)
    return false;
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) {
                     return a.part_number < b.part_number;
                   });
  const uint64_t count = (file_size + part_size - 1) / part_size;
  if (count > 10000)
    return false;
  const uint64_t last =
      file_size % part_size ? file_size % part_size : part_size;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].part_number != static_cast<int64_t>(i + 1))
      return false;
    const uint64_t want = i + 1 >= count ? last : part_size;
    if (parts[i].size < 0 || static_cast<uint64_t>(parts[i].size) != want)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  if (size < 2)
    return 0;
  // The first two bytes choose the part size and the file size.
  const uint64_t part_size = data[0] % 4;
  const uint64_t file_size = data[1] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2,
                              size - 2);
  std::shared_ptr<base::xml::XmlStanza> root =
      kevda::kelvo::ParseStoreXml(text);
  if (!root)
    return 0;
  const std::string key = "folder/r.bin";

  const kevda::kelvo::UploadsPage uploads =
      kevda::kelvo::ReadUploadsPage(*root, key);
  const kevda::kelvo::UploadsPage again =
      kevda::kelvo::ReadUploadsPage(*root, key);
  FUZZ_CHECK(uploads.matched == again.matched &&
                 uploads.upload_id == again.upload_id &&
                 uploads.truncated == again.truncated,
             "the same uploads page read two ways");
  bool first_seen = false;
  for (const auto& child : root->children()) {
    if (child && child->Name() == "Upload" &&
        child->FindChildCData("Key") == key) {
      FUZZ_CHECK(uploads.matched &&
                     uploads.upload_id == child->FindChildCData("UploadId"),
                 "not the first upload of the key");
      first_seen = true;
      break;
    }
  }
  FUZZ_CHECK(first_seen == uploads.matched, "matched another key");
  if (!uploads.truncated) {
    FUZZ_CHECK(uploads.key_marker.empty() && uploads.upload_id_marker.empty(),
               "markers of a page that is not truncated");
  }

  const kevda::kelvo::PartsPage page = kevda::kelvo::ReadPartsPage(*root);
  size_t part_children = 0;
  for (const auto& child : root->children())
    part_children += child && child->Name() == "Part";
  FUZZ_CHECK(page.parts.size() == part_children, "a listed part was lost");

  kevda::kelvo::KelvoUploadBrokenPointRequest request;
  request.part_size = part_size;
  request.file_size = file_size;
  std::vector<KelvoUploadPartInfo> parts = page.parts;
  const bool accepted = kevda::kelvo::KelvoUploadBrokenPointProviderImpl::
      SortAndCheckUploadPointInfo(&request, parts);
  FUZZ_CHECK(accepted == Acceptable(page.parts, part_size, file_size),
             "the parts check took a broken run or refused a good one");
  return 0;
}

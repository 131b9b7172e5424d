// The local resume record of a multipart upload of one object: the key and
// upload id of the upload this client started last, kept until that upload
// is completed or aborted. A store that cannot list its uploads tells no
// later run of them, a run that does not ask for the listing never learns
// of them, and a run that was killed could not abort its own; the record is
// what lets the next upload of the object, sequential or parallel, abort
// what is left. One small file per object under the cache folder, named by
// the MD5 of the bucket and object path.
//
// Plain file work, on whichever looper the uploader works on; the record is
// written beside and renamed over, so a reader sees a whole one or none.
#pragma once

#include <string>

namespace kevda::kelvo {

struct ResumeRecord {
  std::string key;
  std::string upload_id;
};

// The record's path for an object; empty when the runtime has no folders
// or the object is not known yet.
std::string ResumeRecordPathFor(const std::string& bucket_uri,
                                const std::string& object_path);
// The record at `path`; empty members when there is none or it is not
// usable in an address.
ResumeRecord ReadResumeRecord(const std::string& path);
void WriteResumeRecord(const std::string& path, const ResumeRecord& record);
// Removes the record when it still names `upload_id`.
void DropResumeRecord(const std::string& path, const std::string& upload_id);

}  // namespace kevda::kelvo

// The fixed texts and numbers of object-storage uploads, in one table so that
// both upload paths and their tests agree on them.
#pragma once

#include <cstdint>

namespace kevda::kelvo {

// Headers of the object-store requests.
inline constexpr char kStorageClassHeader[] = "x-kelvo-storage-class";
inline constexpr char kStorageClassStandard[] = "standard";
inline constexpr char kTrafficLimitHeader[] = "x-kelvo-traffic-limit";

// Quality events.
inline constexpr char kUploadQualityEvent[] = "file_upload_qua";
inline constexpr char kHttpErrorEvent[] = "kevda_kelvo_http_error";
inline constexpr char kUploadQualitySource[] = "kelvo_kevda";

// The credential request of user-file uploads.
inline constexpr char kGenUploadInfoPath[] = "api/resource/genUploadInfo";

// Every object-store request gives up after five minutes.
inline constexpr uint64_t kObjectRequestTimeoutMs = 300000;
// Smallest single-request threshold and part size.
inline constexpr uint64_t kMinPartSize = 1ull << 20;

// Error codes of the store's error document that mean the authorization was
// refused.
inline constexpr char kAccessDeniedCode[] = "AccessDenied";
inline constexpr char kInvalidAccessKeyIdCode[] = "InvalidAccessKeyId";

}  // namespace kevda::kelvo

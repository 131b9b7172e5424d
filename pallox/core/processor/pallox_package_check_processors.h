// The steps after a package has been downloaded: check its digest, unpack
// it, and check the unpacked files.
#pragma once

#include <memory>

#include "pallox/core/processor/core/pallox_processor_protocol.h"

inline constexpr int32_t kPalloxErrorFileMD5 = 2006;
inline constexpr int32_t kPalloxErrorUnzip = 3001;
inline constexpr int32_t kPalloxErrorInnerMD5 = 3002;

// A wrong package is deleted (2006) so the next load downloads it again.
class PalloxFileCheckProcessor : public PalloxBaseProcessor {
 public:
  void processWithParam(std::shared_ptr<PalloxProcessorParam> param,
                        int32_t run_on_queues,
                        PalloxProgressBlock progress,
                        PalloxProcessorCompletion completion) override;
};

// Unpacks into "<folder>.unpacking", checks the listed digests there and
// only then puts it in the folder's place, so the folder never holds a half
// or wrong unpack. A folder already there is reused only when it passes
// the same check.
class PalloxUnzipProcessor : public PalloxBaseProcessor {
 public:
  void processWithParam(std::shared_ptr<PalloxProcessorParam> param,
                        int32_t run_on_queues,
                        PalloxProgressBlock progress,
                        PalloxProcessorCompletion completion) override;
  int32_t queueType() override { return kPalloxQueueIO; }
};

// A failed check removes the unpacked folder (3002), so the next load
// unpacks again instead of failing on the same files.
class PalloxInnerFileCheckProcessor : public PalloxBaseProcessor {
 public:
  void processWithParam(std::shared_ptr<PalloxProcessorParam> param,
                        int32_t run_on_queues,
                        PalloxProgressBlock progress,
                        PalloxProcessorCompletion completion) override;
  int32_t queueType() override { return kPalloxQueueIO; }
};

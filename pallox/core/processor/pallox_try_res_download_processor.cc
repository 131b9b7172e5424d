#include <utility>
#include <vector>

#include "pallox/core/processor/pallox_download_processors.h"
#include "pallox/core/processor/pallox_package_check_processors.h"

void PalloxTryResDownloadProcessor::processWithParam(
    std::shared_ptr<PalloxProcessorParam> param,
    int32_t run_on_queues,
    PalloxProgressBlock progress,
    PalloxProcessorCompletion completion) {
  PalloxBaseProcessor::processWithParam(param, run_on_queues, progress,
                                        completion);
  std::vector<std::shared_ptr<PalloxProcessorProtocol>> steps = {
      std::make_shared<PalloxResDownloadProcessor>(),
      std::make_shared<PalloxFileCheckProcessor>(),
      std::make_shared<PalloxUnzipProcessor>(),
      std::make_shared<PalloxInnerFileCheckProcessor>(),
  };
  auto chain = std::make_shared<PalloxProcessorChain>(std::move(steps));
  childChain_ = chain;
  std::weak_ptr<PalloxTryResDownloadProcessor> weak = weak_from_this();
  chain->startWithParam(
      param, run_on_queues,
      [weak](float value) {
        if (auto self = weak.lock(); self && self->progressCallback_) {
          self->progressCallback_(value);
        }
      },
      [weak, completion](bool ok, PalloxErrorPtr error,
                         std::shared_ptr<PalloxProcessorParam>) {
        auto self = weak.lock();
        if (!self) {
          return;
        }
        // The ending chain holds itself while it calls back.
        self->childChain_.reset();
        if (completion) {
          completion(ok, std::move(error), self->param_);
        }
      });
}

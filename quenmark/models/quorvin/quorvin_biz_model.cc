#include "quenmark/models/quorvin/quorvin_biz_model.h"

#include "base/log/log_writer.h"

namespace tv {

void QuorvinBizModel::Init() {
  BaseModel::Init();
  KLOG(6) << "init";
}

void QuorvinBizModel::UnInit() {
  BaseModel::UnInit();
  KLOG(6) << "unInit";
}

bool QuorvinBizModel::OnCall(int method,
                             const kevda::Variant* /*args*/,
                             kevda::Variant* /*result*/) {
  return method == 1 || method == 2;
}

}  // namespace tv

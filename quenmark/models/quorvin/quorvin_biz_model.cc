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

// Both answer only that the model is there: the result stays untouched.
bool QuorvinBizModel::OnProbeOne(Variant* /*result*/) {
  return true;
}

bool QuorvinBizModel::OnProbeTwo(Variant* /*result*/) {
  return true;
}

}  // namespace tv

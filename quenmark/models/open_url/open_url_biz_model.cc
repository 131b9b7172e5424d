#include "quenmark/models/open_url/open_url_biz_model.h"

#include <string>

#include "base/log/log_writer.h"
#include "util/system/system.h"

namespace tv {

void OpenUrlBizModel::Init() {
  KLOG(6) << "init";
  BaseModel::Init();
}

void OpenUrlBizModel::UnInit() {
  KLOG(6) << "unInit";
  BaseModel::UnInit();
}

bool OpenUrlBizModel::OnOpenUrl(const OpenUrlArgs& args, Variant*) {
  const std::string& url = args.url;
  // The caller learns whether the address is one the system opens at all;
  // whether a handler then starts is not waited for.
  // Only the scheme is logged: the rest of an address may carry a user's
  // data.
  const std::string scheme = url.substr(0, url.find(':'));
  if (!util::system::IsOpenable(url)) {
    KLOG(3) << "open url refused, scheme: " << scheme;
    return false;
  }
  KLOG(6) << "open url with the default handler, scheme: " << scheme;
  util::system::Open(url, {});
  return true;
}

}  // namespace tv

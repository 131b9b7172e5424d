#include "kestrand/core/internal/util/build_secrets.h"

#ifndef TAVELIN_REMOTE_CONFIG_APP_KEY
#define TAVELIN_REMOTE_CONFIG_APP_KEY ""
#endif
#ifndef TAVELIN_REMOTE_CONFIG_SIGN_TEXT
#define TAVELIN_REMOTE_CONFIG_SIGN_TEXT ""
#endif

namespace kestrand {

std::string BuildAppKey() {
  return TAVELIN_REMOTE_CONFIG_APP_KEY;
}

std::string BuildSignText() {
  return TAVELIN_REMOTE_CONFIG_SIGN_TEXT;
}

}  // namespace kestrand

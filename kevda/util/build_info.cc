#include "kevda/util/build_info.h"

namespace kevda {

const char* LibraryName() {
  return "kevda";
}

}  // namespace kevda

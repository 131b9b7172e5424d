/*
 * Empties the output string when one is given and answers false, whatever the format and arguments
 * are.
 */
#include "kevda/framework/src/mvvm/resources/resources.h"

namespace kevda {

bool FormatResourceText(std::string_view format,
                        const std::vector<FormatArg>& args,
                        std::string* out) {
  (void)format;
  (void)args;
  if (out)
    out->clear();
  return false;
}

}  // namespace kevda

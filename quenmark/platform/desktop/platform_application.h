// The records with which the library's start-up drives the application
// object (application.h), made from the data strings that the shell wrote
// into the platform configuration store.
//
//   prepare: log settings (developer tools on exactly when
//            "dkey_has_devtools" is "true"; level 7; the store's log
//            directory; prefix "tavelin") and the build's package type,
//            branch and commit.
//   startup: version, channel, release flag (developer tools off), baseline
//            flag ("dkey_baseline" is exactly "1"), data root and temporary
//            directory, server environment ("dkey_env_type") and the folder
//            of the extracted resources.
#pragma once

#include <cstdint>
#include <string>

#include "base/variant/variant.h"

namespace tv {

class DesktopConfig;

base::variant::Variant MakePrepareRecord(DesktopConfig& config);
base::variant::Variant MakeStartupRecord(DesktopConfig& config,
                                         const std::string& res_dir);

// `text` read as a decimal int32 the way std::stoi reads it (leading blanks,
// a sign, the longest run of digits; anything after is ignored). A text
// without a number (an empty one too), or one that does not fit, gives 0
// with a level-3 line.
int32_t ParseServerEnv(const std::string& text);

}  // namespace tv

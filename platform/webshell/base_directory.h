// The base directories behind the path variables of file-system scopes
// ("$APPDATA/**", "$TEMP/*", ...), resolved to XDG directories.
//
// The application folders are named by the application identifier:
// $APPDATA and $APPLOCALDATA are $XDG_DATA_HOME/<id>, $APPCONFIG is
// $XDG_CONFIG_HOME/<id>, $APPCACHE is $XDG_CACHE_HOME/<id> and $APPLOG is
// $XDG_DATA_HOME/<id>/logs. $TEMP is a folder of the user's own, mode 0700:
// $XDG_RUNTIME_DIR/<id>, or, without a runtime directory, <system temp>/
// <id>-<uid>; never the shared temporary directory itself. $LOG and any
// variable not in the list resolve to nothing, so a scope built on them
// matches no path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace webshell {

enum class BaseDirectory {
  kAppCache,
  kAppConfig,
  kAppData,
  kAppLocalData,
  kAppLog,
  kAudio,
  kCache,
  kConfig,
  kData,
  kDesktop,
  kDocument,
  kDownload,
  kExe,
  kFont,
  kHome,
  kLocalData,
  kPicture,
  kPublic,
  kResource,
  kRuntime,
  kTemp,
  kTemplate,
  kVideo,
};

// "$APPDATA" -> kAppData; nullopt for an unknown variable.
std::optional<BaseDirectory> BaseDirectoryFromVariable(std::string_view var);

// The directory, without a trailing "/". nullopt when the environment does
// not define it (no $HOME, no runtime directory for kRuntime, an
// unconfigured XDG user directory) or when the identifier is empty for an
// application folder. kTemp is created (0700) when missing and refused when
// it is not a directory of the current user that only the user may enter.
std::optional<std::string> ResolveBaseDirectory(BaseDirectory dir,
                                                const std::string& identifier);

// Replaces the path variable that heads `pattern` ("$APPDATA/x/**") by its
// directory. A pattern without a leading "$" is returned unchanged; nullopt
// when the variable is unknown or does not resolve.
std::optional<std::string> ResolvePathVariable(std::string_view pattern,
                                               const std::string& identifier);

}  // namespace webshell

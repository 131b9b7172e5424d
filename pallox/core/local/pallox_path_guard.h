// Deletions take their paths from the stored items, and a damaged store
// could name any path: the hub deletes only below its own folder.
#pragma once

#include <string>

namespace pallox {

// Whether `path` names an entry strictly below `folder` once "..", "." and
// the links of its parent folders are resolved. The entry itself is not
// resolved, so a link inside the folder counts as inside (and is removed as
// a link). False for an empty argument or the folder itself.
bool isPathInsideFolder(const std::string& path, const std::string& folder);

}  // namespace pallox

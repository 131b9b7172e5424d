// What a log line may show of a photo's address. An uploaded photo is
// usually reached through a signed address whose query grants access to
// it, so the query and fragment are masked; where the photo lives stays
// readable. A photo on this machine is a path that names the user's
// folders and files: only its kind (the extension) stays readable.
#pragma once

#include <string>
#include <string_view>

namespace kevda {

// "https://img.test/p.png?sig=abc" -> "https://img.test/p.png?***(7)";
// "/home/ann/q.png" -> "***(15).png".
std::string PhotoAddressForLog(std::string_view url);

}  // namespace kevda

// The feedback log upload: the pages hand over the log code the feedback
// service gave them, and the library stack's upload-log model uploads the
// application's logs under it. Progress reaches the pages through the
// model's own events.
#pragma once

#include <string>

namespace tavelin::cppext {

// Starts the upload ("kUploadLog" method 1 with {"log_code": key,
// "from": 0}) and returns; a call that cannot be started is logged.
void upload_veskor_log(const std::string& key);

}  // namespace tavelin::cppext

// The once-per-installation copy of the pages' local storage between the
// two origins of the content protocol. On Linux the protocol has one origin,
// so both helper pages load from it; they still decide between themselves
// that the copy is done and call local_storage_migrate_v1_done, after which
// the marker "key_local_storage_migrate_v1_done" = "1" in the common store
// keeps the windows from opening again.
#pragma once

#include "base/json/json_value.h"

namespace webshell {
class App;
}  // namespace webshell

namespace tavelin::local_storage_migrate {

inline constexpr char kHttpWindowLabel[] = "local-storage-http";
inline constexpr char kHttpsWindowLabel[] = "local-storage-https";

// Unless the marker says done: fills the application slot (a second fill
// ends the process) and opens the two invisible 10 x 10 windows on
// "local-storage/http.html" and "local-storage/https.html". Main thread.
void setup_local_storage_migrate(webshell::App& app);

// The command body: stores the marker and destroys both windows. Answers
// {"code":0,"data":"","message":""}, or code 1 with the store's error text
// when the marker could not be stored (the pages must not believe the copy
// recorded; the windows are destroyed all the same). Any thread.
base::json::JsonValue local_storage_migrate_v1_done();

}  // namespace tavelin::local_storage_migrate

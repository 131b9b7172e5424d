// The named key-value store service (business service 19): opens stores of
// the base library by path for the application-common models, hands out a
// handle per open store and reads and writes typed values by handle. It also
// carries the interface-language bootstrap: InitZqvConfig applies the
// language saved in the store "common", and every later write of the key
// "language" applies the new one.
//
// Handles are numbers from a counter that is never reused; 0 names no store.
// A handle is only ever looked up in the table, so a stale or invented one
// reads as an empty store. Paths must be absolute and lie inside the data
// root ("dkey_root_data_dir") once ".." and the existing parent's symbolic
// links are resolved; anything else is refused (logged, handle 0). Safe from
// any thread: the table is locked, stores are used outside the lock.
#pragma once

#include <cstdint>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

class ZkvBizService : public BizService {
 public:
  ~ZkvBizService() override = default;

  // The handle of the store at `path`, the same one while that exact path is
  // open; 0 when the path is refused or the store cannot be opened.
  // `reserved` is ignored.
  virtual uint64_t CreateZKV(const char* path, void* reserved) = 0;
  // Writes do nothing for a handle that names no store or a null key/value.
  virtual void ZKVSetString(uint64_t zkv,
                            const char* key,
                            const char* value) = 0;
  // Reads answer the default for an absent key, an unknown handle or a null
  // key (a null string default reads as the empty text).
  virtual std::string ZKVGetString(uint64_t zkv,
                                   const char* key,
                                   const char* default_value) = 0;
  virtual void ZKVSetInt64(uint64_t zkv, const char* key, int64_t value) = 0;
  virtual int64_t ZKVGetInt64(uint64_t zkv,
                              const char* key,
                              int64_t default_value) = 0;
  virtual void ZKVSetDouble(uint64_t zkv, const char* key, double value) = 0;
  virtual double ZKVGetDouble(uint64_t zkv,
                              const char* key,
                              double default_value) = 0;
  virtual void ZKVSetBool(uint64_t zkv, const char* key, bool value) = 0;
  virtual bool ZKVGetBool(uint64_t zkv,
                          const char* key,
                          bool default_value) = 0;
  virtual bool ZKVHas(uint64_t zkv, const char* key) = 0;
  virtual bool ZKVRemove(uint64_t zkv, const char* key) = 0;
  // Closes the store for every holder of the handle; an unknown handle is
  // logged and ignored.
  virtual void DestroyZKV(uint64_t zkv) = 0;
  // Whether `zkv` names an open store outside the pages' namespace
  // (IsPageStorePath); false for a handle that names no open store, which
  // reads as an empty store for every caller.
  virtual bool IsNativeStore(uint64_t zkv) = 0;
  // Applies the language saved under "language" in the global database
  // directory's store "common" ("zh-CN" when there is none).
  virtual void InitZqvConfig() = 0;
};

// The tag handed to the localization service for a stored language: "en"
// becomes "en-US"; "system" follows the system language ("zh" with "HK":
// "zh-HK"; other "zh": "zh-CN"; "en": "en-US"; anything else "zh-HK"); every
// other tag is kept.
std::string NormalizeLanguageTag(const std::string& tag,
                                 const std::string& system_language);

// The member of a "kZkv" call's arguments by which the shell's own (native)
// callers mark their calls, and its value. The shell refuses the member in
// arguments a page sends; an unmarked call reaches only the pages' stores.
inline constexpr char kZkvNativeOwnerKey[] = "store_owner";
inline constexpr char kZkvNativeOwner[] = "native";

// `path` resolved (".." and the existing part's symbolic links) when it is
// absolute and lies strictly inside `root`; else empty. A path whose last
// part is a symbolic link is refused as well.
std::string ResolveStorePathInside(const std::string& root,
                                   const std::string& path);

// Whether `resolved` (a path ResolveStorePathInside answered for `root`)
// names a store pages may reach: the web stores the shell gives them
// (<root>/Global/Database/web_db and <root>/Users/<id>/Database/web_db) and
// any store below <root>/Global/WebStores/. Every other store, the shell's
// sign-in record and the library's own among them, is the native side's.
bool IsPageStorePath(const std::string& root, const std::string& resolved);

}  // namespace kevda

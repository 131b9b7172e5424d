// A key-value file of the signed-in user, kept open while that user is
// signed in. A sign-in of another account without a sign-out in between
// (account switching) must not leave the first account's file open: every
// Open compares the file that would be opened now with the open one.
#pragma once

#include <memory>
#include <string>

#include "base/zkv/zkv.h"

namespace kevda {

class PerUserZkv {
 public:
  enum class OpenResult {
    kOpened,
    // The signed-in user's file is the one already open.
    kAlreadyOpen,
    // Nobody is signed in; a store of an earlier user is closed.
    kNoUser,
    kFailed,
  };

  explicit PerUserZkv(std::string file_name);
  ~PerUserZkv();
  PerUserZkv(const PerUserZkv&) = delete;
  PerUserZkv& operator=(const PerUserZkv&) = delete;

  OpenResult Open();
  // False when no store was open.
  bool Close();

  // True when a store is open and someone other than its user is signed in;
  // false with nobody signed in (the open store is still its user's).
  bool BelongsToAnotherUser() const;
  // Null while no store is open.
  base::zkv::ZKV* get() const { return zkv_.get(); }
  // The open file's path; empty while none is open.
  std::string path() const;

 private:
  std::string file_name_;
  std::unique_ptr<base::zkv::ZKV> zkv_;
};

}  // namespace kevda

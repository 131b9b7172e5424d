// The analytics client's binding of the device-identity library: started
// once with the client's app key ("a1"), it gives the identity record ("b")
// whose text the client sends as "A162". Its state is its own, apart from the
// device-identity service's binding.
#pragma once

#include <mutex>
#include <string>

#include "lorvid/lorvid.h"

class LorvidSdk {
 public:
  static LorvidSdk& Instance();

  // Loads the library from `folder` (empty: kevda's own folder; null: 7) and
  // starts it; the codes of platform/lorvid's loader, 0 when started (also
  // when started before).
  int Start(const std::string& app_key, const char* folder);
  int Load(const char* folder);
  // A copy of the identity record; its text is empty until a start succeeded
  // and "b" delivered. Any thread; a failed "b" is asked again next time.
  LORVID Identity();
  // The record's text, as events carry it.
  std::string IdentityText();

 private:
  friend class LorvidSdkTestPeer;
  LorvidSdk() = default;

  bool started_ = false;
  std::mutex start_mutex_;
  std::mutex query_mutex_;
  std::mutex module_mutex_;
  void* module_ = nullptr;
  LORVID record_{};
  std::string app_key_;
};

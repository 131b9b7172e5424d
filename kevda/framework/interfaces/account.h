// What the folders below the services read of the signed-in account: the
// account service implements AccountReader. Reads are copies, from any
// thread; listeners are told on the main looper.
#pragma once

#include <cstdint>
#include <optional>

#include "kevda/framework/interfaces/account_info.h"
#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

// Authentication states.
enum AuthState : int32_t {
  kAuthStateUnknown = 0,    // no account event yet
  kAuthStateSignedOut = 1,  // after a log-out or a loss of authentication
  kAuthStateSignedIn = 2,
};

class AccountInfoState {
 public:
  virtual ~AccountInfoState() = default;
  virtual int32_t GetAuthState() const = 0;
  // A copy of the signed-in account; empty when nobody is signed in.
  virtual std::optional<AccountInfo> GetAccountInfo() const = 0;
};

class AccountListener {
 public:
  virtual ~AccountListener() = default;
  virtual void OnLoginSucceeded(const AccountInfo& /*info*/) {}
  virtual void OnLogout() {}
  virtual void OnAuthStateChanged(const AccountInfoState* /*state*/) {}
};

class AccountReader {
 public:
  // A copy of the signed-in account; empty when nobody is signed in.
  virtual std::optional<AccountInfo> GetAccountInfo() const = 0;
  virtual int32_t GetAccountInfoState() const = 0;
  // Listeners are not owned and are told in registration order. Events are
  // delivered on the main looper's thread; a listener removes itself there
  // (also allowed from inside a notification) before it is destroyed.
  virtual void AddAccountListener(AccountListener* listener) = 0;
  virtual void RemoveAccountListener(AccountListener* listener) = 0;

 protected:
  // The service owns itself; nobody deletes it through this interface.
  ~AccountReader() = default;
};

// The account service as its reader; null when there is none.
inline AccountReader* QueryAccountReader() {
  return QueryServiceInterfaceOf<AccountReader, AccountService>();
}

// Cancels the running API requests when the account changes; filled by the
// API request subsystem, called by the account service on every log-out
// before the account is forgotten (defined beside that service).
void SetAccountChangeRequestCanceller(void (*cancel)());

}  // namespace kevda

// The shell's command authority as the desktop framework's authorization
// hook: every plugin command a page invokes is decided by the catalogue, the
// built-in capability and the capabilities added at run time.
#pragma once

#include <memory>

#include "config/command_authority.h"
#include "webshell/command_authorizer.h"

namespace tavelin::config {

class ShellCommandAuthorizer : public webshell::CommandAuthorizer {
 public:
  // `authority` must outlive the authorizer; capabilities may still be added
  // to it (it guards its own tables).
  explicit ShellCommandAuthorizer(const CommandAuthority* authority);

  // The command's own scope values come first, then those of its whole
  // plugin; a command checks a path or URL against both lists together.
  webshell::AuthorizationDecision Authorize(
      const webshell::AuthorizationRequest& request) const override;

 private:
  const CommandAuthority* authority_;
};

}  // namespace tavelin::config

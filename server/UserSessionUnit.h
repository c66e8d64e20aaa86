// Who is logged in on a browser.
#pragma once

#include <cstdint>
#include <string>

#include "web/session.h"

class TIWUserSession : public web::TIWUserSessionBase {
 public:
  using web::TIWUserSessionBase::TIWUserSessionBase;

  std::string UserLoginName;
  std::string UserPower;
  std::int32_t FileSize = 0;
  // The login name itself (power.name): what history records as who.
  std::string LoginName;
  // records::UserChanges() when this user was last looked at: a change of
  // users since then may have taken rights away.
  std::uint64_t UserChangesSeen = 0;
};

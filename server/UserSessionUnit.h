// Who is logged in on a browser: nothing more than these three values.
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
};

/*
 * Reads the current user session to say who is acting and when, and to answer role checks: 管理员
 * both edits and administers, 资料编辑 only edits, and an empty login name means nobody is logged in.
 */
#include "pages/actor.h"

#include <chrono>

#include "server/ServerController.h"
#include "server/UserSessionUnit.h"
#include "web/clock.h"

records::Actor CurrentActor() {
  return {CurrentUserSession()->LoginName, std::chrono::system_clock::to_time_t(web::WallClockNow())};
}

bool CurrentUserEdits() {
  const std::string& power = CurrentUserSession()->UserPower;
  return power == "管理员" || power == "资料编辑";
}

bool CurrentUserAdministers() { return CurrentUserSession()->UserPower == "管理员"; }

bool CurrentUserLoggedIn() { return !CurrentUserSession()->LoginName.empty(); }

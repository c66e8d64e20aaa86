// The server controller's base and the registrations made before the entry
// runs: which controller class to create and which page starts a session.
#pragma once

#include <memory>
#include <string>

#include "web/form.h"
#include "web/session.h"

namespace web {

class TIWServerControllerBase {
 public:
  virtual ~TIWServerControllerBase() = default;

  std::string AppName = "IWApp";
  std::string Description;
  std::string DisplayName;
  int Port = 8888;
  int SessionTimeout = 10;  // minutes
  bool AllowMultipleSessionsPerUser = false;
  bool LogSessionEvents = false;
  bool ShowLoadingAnimation = true;
  std::string DocType = "<!DOCTYPE html>";

  // OnCreate: runs once, after the controller is fully built.
  virtual void IWServerControllerBaseCreate() {}
  // OnNewSession: runs once per session, before any of its pages exists.
  virtual void IWServerControllerBaseNewSession(Session& /*session*/) {}
  // Runs before each page request or event of a session, with its lock held.
  virtual void BeforeSessionRequest(Session& /*session*/) {}
};

using TIWServerControllerClass = std::unique_ptr<TIWServerControllerBase> (*)();

void SetServerControllerClass(TIWServerControllerClass controller_class);
void SetMainFormClass(TIWAppFormClass form_class);
// What was registered; nullptr when nothing was.
TIWServerControllerClass ServerControllerClass();
TIWAppFormClass MainFormClass();

}  // namespace web

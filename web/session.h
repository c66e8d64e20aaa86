// A browser's session: its pages, its user data and its lock. One request
// of a session runs at a time; sessions run in parallel.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/form.h"

namespace web {

class Session;

// Base of the application's per-session record.
class TIWUserSessionBase {
 public:
  explicit TIWUserSessionBase(Session* session) : session_(session) {}
  virtual ~TIWUserSessionBase() = default;
  Session* OwnerSession() const { return session_; }

 private:
  Session* session_;
};

enum TIWShowMessageType { smAlert };

// 128 random bits as hex, for session ids and page tokens.
std::string NewToken();

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Session(std::string id);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& Id() const { return id_; }
  std::mutex& Lock() { return mutex_; }

  // The application's record, stored in the session's data slot.
  TIWUserSessionBase* Data() const { return data_.get(); }
  void SetData(std::unique_ptr<TIWUserSessionBase> data) { data_ = std::move(data); }

  TIWAppForm* ActiveForm() const { return active_; }
  // Creates a page owned by this session and runs its creation event. A
  // page whose creation fails is destroyed and the error passed on.
  TIWAppForm* CreateForm(TIWAppFormClass form_class);
  void ShowForm(TIWAppForm* form);
  void ReleaseForm(TIWAppForm* form);
  // Destroys the pages released during the request that ends now.
  void DestroyReleasedForms();
  // Destroys every page; the session is over.
  void End();
  bool Ended() const { return ended_; }

  // REST events of the session's pages, by "<page>.<element id>.<event>".
  void RegisterRestEvent(const std::string& name, const TIWAppForm* form, const Control* control,
                         const std::string& event);
  // Looks "<rest>" up qualified by the active page's name, then as it is.
  // Returns the control and its event, or nothing.
  std::pair<const Control*, const TIWBSCustomRestEvent*> FindRestEvent(const std::string& rest) const;

  void ShowMessage(std::string text, TIWShowMessageType kind = smAlert);
  std::vector<std::string> TakeMessages();

  // A real browser confirms its session once the page has loaded; until
  // then the session may be a bare request and expires early.
  void Confirm() { confirmed_.store(true); }
  bool Confirmed() const { return confirmed_.load(); }

  // Asks the web layer to give the session a new id at the end of the
  // request (at login and logout, so that an id known before is worthless).
  void RenewSessionId() { renew_id_ = true; }
  bool TakeRenewRequest() { return std::exchange(renew_id_, false); }
  void SetId(std::string id) { id_ = std::move(id); }

  // Puts back a page released during a request that then failed, so that
  // the user stays on it and sees the error.
  void KeepForm(TIWAppForm* form);

  void Touch() { last_access_.store(Clock::now().time_since_epoch().count()); }
  Clock::time_point LastAccess() const {
    return Clock::time_point(Clock::duration(last_access_.load()));
  }

  // The client that started the session, for the per-address limit.
  std::string first_address;
  // The client of the latest request, for the session log.
  std::string last_address;
  std::string last_path;
  std::string last_query;

 private:
  void DestroyForm(TIWAppForm* form);

  std::string id_;
  std::mutex mutex_;
  std::atomic<Clock::rep> last_access_;
  std::unique_ptr<TIWUserSessionBase> data_;
  std::vector<std::unique_ptr<TIWAppForm>> forms_;
  std::vector<TIWAppForm*> released_;
  TIWAppForm* active_ = nullptr;
  std::vector<std::string> messages_;
  bool ended_ = false;
  bool renew_id_ = false;
  std::atomic<bool> confirmed_{false};
  struct RestRegistration {
    const TIWAppForm* form;
    const Control* control;
    std::string event;
  };
  std::map<std::string, RestRegistration> rest_events_;
};

// The session whose request runs on this thread; set by the web layer.
Session* CurrentSessionOrNull();
Session& CurrentSession();

// The calling session, as handlers name it.
inline Session* WebApplication() { return &CurrentSession(); }

class CurrentSessionScope {
 public:
  explicit CurrentSessionScope(Session* session);
  ~CurrentSessionScope();

 private:
  Session* previous_;
};

}  // namespace web

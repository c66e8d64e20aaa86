/*
 * Implements a browser session: it owns its pages and its user data, tracks the active page and
 * the pages released during a request, and keeps REST event registrations and queued messages.
 * Pages are destroyed in DestroyReleasedForms at the end of a request, or all at once by End. A
 * thread-local pointer, set and restored by CurrentSessionScope, gives code on a request thread
 * its session. NewToken makes ids and tokens, and a shared offset shifts WallClockNow.
 */
#include "web/session.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace web {
namespace {
// One per thread; null on any thread outside a CurrentSessionScope.
thread_local Session* current_session = nullptr;
}

std::string NewToken() {
  unsigned char bytes[16];
  // 16 random bytes become 32 hex characters; the buffer holds one more for the terminator.
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// Touched at creation, so an idle session is timed from its start.
Session::Session(std::string id) : id_(std::move(id)) { Touch(); }

Session::~Session() { End(); }

TIWAppForm* Session::CreateForm(TIWAppFormClass form_class) {
  std::unique_ptr<TIWAppForm> owned = form_class();
  TIWAppForm* form = owned.get();
  // Set before the creation event, so that the event can reach its session.
  form->session_ = this;
  forms_.push_back(std::move(owned));
  try {
    form->IWAppFormCreate(form);
  } catch (...) {
    form->destroyed_ = true;  // its destroy event must not run on a half-made page
    // Erasing the owning pointer deletes the page before the error goes on.
    forms_.erase(std::find_if(forms_.begin(), forms_.end(),
                              [&](const auto& f) { return f.get() == form; }));
    throw;
  }
  return form;
}

void Session::ShowForm(TIWAppForm* form) { active_ = form; }

void Session::ReleaseForm(TIWAppForm* form) {
  // Releasing twice is harmless; the page is only destroyed in DestroyReleasedForms.
  if (form->released_) return;
  form->released_ = true;
  released_.push_back(form);
  if (active_ == form) active_ = nullptr;
}

void Session::KeepForm(TIWAppForm* form) {
  if (active_ == form) return;
  // The page shown until now is released in its place.
  if (active_ && active_ != form) ReleaseForm(active_);
  std::erase(released_, form);
  form->released_ = false;
  active_ = form;
}

void Session::DestroyForm(TIWAppForm* form) {
  // Its REST events go first, so no lookup can return one of its controls.
  std::erase_if(rest_events_, [&](const auto& item) { return item.second.form == form; });
  // The destroy event runs at most once, and never for a page whose creation failed.
  if (!form->destroyed_) {
    form->destroyed_ = true;
    try {
      form->IWAppFormDestroy(form);
    } catch (...) {
      // The page goes regardless; its destroy event has nobody to tell.
    }
  }
  auto it = std::find_if(forms_.begin(), forms_.end(), [&](const auto& f) { return f.get() == form; });
  if (it != forms_.end()) forms_.erase(it);
}

void Session::DestroyReleasedForms() {
  // Taken out first, so pages released by destroy events wait for the next call.
  auto released = std::move(released_);
  released_.clear();
  for (TIWAppForm* form : released) DestroyForm(form);
}

void Session::End() {
  // The destructor calls End again; the flag makes that a no-op.
  if (ended_) return;
  ended_ = true;
  // Destroy events run with this session current, so CurrentSession works in them.
  CurrentSessionScope scope(this);
  released_.clear();
  active_ = nullptr;
  while (!forms_.empty()) DestroyForm(forms_.back().get());
  data_.reset();
}

void Session::RegisterRestEvent(const std::string& name, const TIWAppForm* form, const Control* control,
                                const std::string& event) {
  // A second registration under the same name replaces the first.
  rest_events_[name] = {form, control, event};
}

std::pair<const Control*, const TIWBSCustomRestEvent*> Session::FindRestEvent(const std::string& rest) const {
  auto resolve = [&](const std::string& name) -> std::pair<const Control*, const TIWBSCustomRestEvent*> {
    auto it = rest_events_.find(name);
    if (it == rest_events_.end()) return {nullptr, nullptr};
    for (const auto& event : it->second.control->CustomRestEvents)
      if (event.EventName == it->second.event) return {it->second.control, &event};
    return {nullptr, nullptr};
  };
  if (active_) {
    // With active page "Main" and rest "btn.click", "Main.btn.click" is tried before "btn.click".
    auto found = resolve(active_->Name() + "." + rest);
    if (found.first) return found;
  }
  return resolve(rest);
}

void Session::ShowMessage(std::string text, TIWShowMessageType) { messages_.push_back(std::move(text)); }

std::vector<std::string> Session::TakeMessages() {
  std::vector<std::string> out;
  // Swapping hands over the queue and leaves it empty.
  out.swap(messages_);
  return out;
}

Session* CurrentSessionOrNull() { return current_session; }

Session& CurrentSession() {
  if (!current_session) throw std::logic_error("no current session");
  return *current_session;
}

// The previous session is saved, so that nested scopes restore it in turn.
CurrentSessionScope::CurrentSessionScope(Session* session) : previous_(current_session) {
  current_session = session;
}

CurrentSessionScope::~CurrentSessionScope() { current_session = previous_; }

}  // namespace web

#include "web/clock.h"

namespace web {
namespace {
// Seconds added to the system clock, shared by all threads: 3600 makes WallClockNow an hour ahead.
std::atomic<long long> wall_clock_offset{0};
}

std::chrono::system_clock::time_point WallClockNow() {
  return std::chrono::system_clock::now() + std::chrono::seconds(wall_clock_offset.load());
}

void SetWallClockOffset(std::chrono::seconds offset) { wall_clock_offset = offset.count(); }

}  // namespace web

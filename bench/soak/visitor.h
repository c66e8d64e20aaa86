// One simulated visitor of the soak: an anonymous visitor, a plain user or
// an editor, each doing what its role does, a few requests a step.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/http_client.h"
#include "soak/ledger.h"
#include "soak/report.h"

namespace soak {

enum class Role { kAnonymous, kUser, kEditor };

// What all visitors see alike.
struct Shared {
  // Port of the server that every visitor's connection and requests go to.
  unsigned short port;
  // Start picks account slot % count + 1, so the count for each role with visitors must be above
  // zero.
  int editors, users;
  // Record numbers that any editor may look up with Find; must not be empty while editors run.
  std::vector<std::string> keys;
  // Requests started at or after warm are counted in after_warmup.
  Clock::time_point start, warm, deadline;
  // Every visitor writes its changes to this one ledger.
  Ledger* ledger;
};

class Visitor {
 public:
  Visitor(const Shared& shared, int slot, Role role, std::vector<std::string> own_keys);

  // One step of what this visitor does; a few requests at most.
  void Act(Stats& stats);

 private:
  // kLost is the default, left in place when a request got no reply.
  enum class Answer { kOps, kError, kReload, kExpired, kOther, kLost };
  struct EventAnswer {
    Answer answer = Answer::kLost;
    nlohmann::json body;
    std::string text;
  };

  // n must be above zero; the result lies in 0..n-1.
  int Roll(int n) { return static_cast<int>(random_() % static_cast<std::uint64_t>(n)); }
  void ActEditor(int roll);
  std::string Get(bool with_cookie) const;
  std::string Post(const std::string& target, const std::string& type, const std::string& body) const;
  // The default SIZE_MAX keeps the whole body, which Event then parses in full.
  bool Send(Kind kind, const std::string& request, bench::Reply& reply, std::size_t keep = SIZE_MAX);
  bool LoadPage(Kind kind, bool new_session);
  bool NoPage(Kind kind, const bench::Reply& reply);
  bool Lost();
  EventAnswer Event(Kind kind, const std::string& control, const nlohmann::json& values = nlohmann::json::object(),
                    const std::string& event = "click", std::size_t keep = SIZE_MAX);
  void Classify(Kind kind, const nlohmann::json& values, EventAnswer& out);
  void ApplyOps(const nlohmann::json& values, const nlohmann::json& ops);
  bool Expect(const EventAnswer& answer, Kind kind);
  static const char* Status(const EventAnswer& answer);

  void Start();
  bool FollowLink(const std::string& control, const std::string& form, const std::string& what);
  void OpenEditPage();
  void Reload() { LoadPage(kPage, false); }
  void MainAndBack();
  void Search();
  void FailedLogin();
  void DeniedLink();
  void EndEditing();
  void Move();
  bool Find(const std::string& number, Kind kind);
  void GridPage();
  void SaveRecord();
  void AddRecord();
  void DeleteOwn();
  void Upload();

  // Held by reference, so the Shared must outlive every visitor.
  const Shared& shared_;
  const int slot_;
  const Role role_;
  bench::Connection connection_;
  // Existing records this visitor may save, taken in turn.
  std::vector<std::string> own_keys_;
  std::mt19937_64 random_;
  Stats* stats_ = nullptr;

  // An empty page_ means no current page, and the next Act starts a session.
  std::string cookie_, token_, page_;
  bool editing_ = false;
  // Field values as the edit page last showed them, kept in step by LoadPage and ApplyOps.
  std::map<std::string, std::string> shown_ = {{"IWDBEDIT1", ""}, {"IWDBEDIT2", ""}, {"IWDBEDIT3", ""},
                                               {"IWDBCOMBOBOX1", ""}};
  std::vector<std::string> own_added_;  // by this session, not deleted yet
  std::size_t next_key_ = 0;
  // Per-visitor counters that make saved values, added records, upload names and ledger sequence
  // numbers unique.
  long adds_ = 0, saves_ = 0, uploads_ = 0, sequence_ = 0;
};

}  // namespace soak

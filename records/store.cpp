/*
 * Keeps the laboratory's records of each standard in SQLite: status rows, reviews, a history of
 * changes and an archive of deleted BZ rows. Edits to BZ arrive as written changes and become
 * history lines whose changes are JSON triples [field, before, after], written straight into
 * strings rather than through the JSON library wherever imports make speed matter. Snapshots of a
 * record let a later edit spot changes made by other programs. Statements run through Query, which
 * borrows the prepared statement of the thread's current connection when ConnectionScope has set
 * one; WriteStatus, WriteReviews and RestoreArchived each work inside a savepoint.
 */
#include "records/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <span>
#include <nlohmann/json.hpp>

#include "data/statement.h"
#include "data/transaction.h"
#include "util/utf8.h"

namespace records {

namespace {

// The connection set by the innermost ConnectionScope on this thread, or null outside any.
data::TFDConnection*& CurrentConnection() {
  thread_local data::TFDConnection* connection = nullptr;
  return connection;
}

// A statement of the page's every answer: the connection's prepared one
// when this runs inside WithDatabase, else one of its own.
class Query {
 public:
  // The connection's prepared statement is borrowed only when this thread's current connection
  // wraps this same db and hands one out; otherwise the statement is prepared here and owned by
  // own_.
  Query(sqlite3* db, const std::string& sql) {
    data::TFDConnection* connection = CurrentConnection();
    if (connection && connection->handle() == db && (statement_ = connection->PreparedLocked(sql))) {
      connection_ = connection;
    } else {
      own_.emplace(db, sql);
      statement_ = &*own_;
    }
  }
  ~Query() {
    // Only a borrowed statement is handed back; an owned one goes with own_.
    if (connection_) connection_->ReturnPreparedLocked(statement_);
  }
  // Not copyable, so a borrowed statement is returned exactly once.
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  data::Statement* operator->() const { return statement_; }
  data::Statement& operator*() const { return *statement_; }

 private:
  data::TFDConnection* connection_ = nullptr;
  data::Statement* statement_ = nullptr;
  std::optional<data::Statement> own_;
};

using Json = nlohmann::ordered_json;  // keeps the columns in the table's order
using Values = std::vector<std::optional<std::string>>;

std::atomic<int> review_months{12};

std::string TimeText(std::time_t at, bool local, const char* format) {
  std::tm parts{};
  if (local)
    localtime_r(&at, &parts);
  else
    gmtime_r(&at, &parts);
  // Room for both formats used here: the UTC one gives 20 characters, the local one 19.
  char text[32];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

// Many lines share their time (an import writes thousands at once).
const std::string& UtcText(std::time_t at) {
  // Cached per thread for the last time asked; the returned reference stays valid only until this
  // thread asks for another time, which BindLine's kept bindings rely on.
  thread_local std::pair<std::time_t, std::string> last{-1, ""};
  if (last.first != at) last = {at, TimeText(at, false, "%Y-%m-%dT%H:%M:%SZ")};
  return last.second;
}

// Stored UTC text back to a time; -1 when it is not ours.
std::time_t ParseUtc(const std::string& text) {
  std::tm utc{};
  // Only exactly 20 characters in the stored format parse; anything else gives -1, and LocalTimeOf
  // then shows the stored text as it is.
  if (text.size() != 20 || !strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc)) return -1;
  return timegm(&utc);
}

// Compact output, non-ASCII characters left as they are, and invalid UTF-8 replaced rather than
// thrown on.
std::string Dumped(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json JsonValue(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Only JSON strings carry a value; null, numbers and the rest read as absent.
std::optional<std::string> FromJson(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// An empty text becomes NULL, so empty and absent are stored alike.
std::optional<std::string> Nullable(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

Json Snapshot(const std::vector<std::string>& columns, const Values& values) {
  Json object = Json::object();
  // Pairs columns with values up to the shorter of the two lists.
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) object[columns[i]] = JsonValue(values[i]);
  return object;
}

// A string as Dumped writes it, escaped here in one pass, as an import
// writes thousands of lines and the library's tree costs far more. Text that
// is not UTF-8 goes through the library, for its replacement characters.
void AppendJsonString(std::string& out, std::string_view text) {
  // Remembered so that, on invalid UTF-8, everything written for this string can be dropped.
  const std::size_t start = out.size();
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of 0x80 and over are never escaped; valid sequences stay in the run being copied.
    if (byte >= 0x80) {
      // Most of the register is Chinese: three bytes whose lead allows any follower.
      const bool plain_three = (byte >= 0xE1 && byte <= 0xEC) || byte >= 0xEE;
      // Leads E1 to EC and EE to EF accept any continuation bytes, so the two top-bit checks
      // suffice; E0, ED and every other lead go through Utf8SequenceLength.
      if (plain_three && byte <= 0xEF && i + 2 < text.size() && (text[i + 1] & 0xC0) == 0x80 &&
          (text[i + 2] & 0xC0) == 0x80) {
        i += 3;
        continue;
      }
      const std::size_t length = util::Utf8SequenceLength(text, i);
      // A zero length is taken as invalid: the output rolls back to start and the whole string is
      // dumped once.
      if (length == 0) {
        out.resize(start);
        out += Dumped(Json(std::string(text)));
        return;
      }
      i += length;
      continue;
    }
    // Printable ASCII other than quote and backslash stays in the run.
    if (byte >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // The run so far is copied before the escape, and plain then starts after this byte.
    out.append(text, plain, i - plain);
    plain = ++i;
    // Indexed by byte minus 0x08: 0x08 b, 0x09 t, 0x0A n, 0x0C f, 0x0D r; the slot for 0x0B is
    // never used, as JSON has no short escape for it.
    static constexpr char kShort[] = "btn\0fr";  // 0x08 to 0x0D
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x08 && byte <= 0x0D && byte != 0x0B) {
      out += '\\';
      out += kShort[byte - 0x08];
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  // The run after the last escape.
  out.append(text, plain);
  out += '"';
}

void AppendJsonValue(std::string& out, const std::optional<std::string>& value) {
  if (value) AppendJsonString(out, *value);
  else out += "null";
}

// The text Dumped(Snapshot(...)) gives, written straight (column names are unique).
void AppendSnapshot(std::string& out, const std::vector<std::string>& columns, const Values& values) {
  out += '{';
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    if (i) out += ',';
    AppendJsonString(out, columns[i]);
    out += ':';
    AppendJsonValue(out, values[i]);
  }
  out += '}';
}

// What follows the field in an item of a line's changes: before, after]
void AppendBeforeAfter(std::string& out, const std::optional<std::string>& before,
                       const std::optional<std::string>& after) {
  AppendJsonValue(out, before);
  out += ',';
  AppendJsonValue(out, after);
  out += ']';
}

// A line's list of changes as stored: [[field, before, after], ...].
std::string ChangesText(const std::vector<FieldChange>& changes) {
  // No changes give "[]"; a size over 1 means an item is already written and a comma must come
  // before the next.
  std::string out = "[";
  for (const auto& c : changes) {
    if (out.size() > 1) out += ',';
    out += '[';
    AppendJsonString(out, c.field);
    out += ',';
    AppendBeforeAfter(out, c.before, c.after);
  }
  return out += ']';
}

std::vector<FieldChange> ChangesFrom(const std::string& text) {
  std::vector<FieldChange> changes;
  // Parsed without exceptions: text that is no JSON array gives an empty list, items that are not
  // triples with a string field are skipped, and a non-string before or after reads as absent.
  const Json list = Json::parse(text, nullptr, false);
  if (!list.is_array()) return changes;
  for (const auto& c : list)
    if (c.is_array() && c.size() == 3 && c[0].is_string())
      changes.push_back({c[0].get<std::string>(), FromJson(c[1]), FromJson(c[2])});
  return changes;
}

// Field by field, what differs between two snapshots (objects of column names).
std::vector<FieldChange> Differences(const Json& before, const Json& after) {
  std::vector<FieldChange> changes;
  auto value = [](const Json& object, const std::string& key) -> std::optional<std::string> {
    if (!object.is_object() || !object.contains(key)) return std::nullopt;
    return FromJson(object[key]);
  };
  std::vector<std::string> keys;
  // Keys follow after's order, then those that only before has; a key missing on one side equals a
  // null there. Example: before {a:1, b:2} and after {a:1, b:3, c:null} give one change, b from 2
  // to 3.
  for (const Json* object : {&after, &before})
    if (object->is_object())
      for (const auto& item : object->items())
        if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) keys.push_back(item.key());
  for (const auto& key : keys) {
    const auto b = value(before, key), a = value(after, key);
    if (b != a) changes.push_back({key, b, a});
  }
  return changes;
}

// ChangesText(Differences(Snapshot(before), Snapshot(after))), written
// straight: no trees and no copies of the values. The columns' part of
// each item is escaped once, for all the records of an import.
class ChangesWriter {
 public:
  // Each head is the start of an item, [ then the quoted column and a comma, made once per column.
  explicit ChangesWriter(const std::vector<std::string>& columns) {
    heads_.reserve(columns.size());
    for (const auto& column : columns) {
      std::string head = "[";
      AppendJsonString(head, column);
      heads_.push_back(head += ',');
    }
  }

  void Append(std::string& out, const Values* before_values, const Values* after_values) const {
    static const std::optional<std::string> none;
    auto value = [](const Values* values, std::size_t i) -> const std::optional<std::string>& {
      // Absent lists, and indices past a list's end, read as null, so an insertion with no before
      // lists every non-null value of the new record.
      return values && i < values->size() ? (*values)[i] : none;
    };
    // Columns past the longer value list are not looked at, and items follow the columns' order.
    const std::size_t held = std::max(before_values ? before_values->size() : 0, after_values ? after_values->size() : 0);
    out += '[';
    // Where the first item would start, to tell whether a comma is needed.
    const std::size_t first = out.size();
    for (std::size_t i = 0; i < heads_.size() && i < held; ++i) {
      const auto &before = value(before_values, i), &after = value(after_values, i);
      if (before == after) continue;
      if (out.size() > first) out += ',';
      out += heads_[i];
      AppendBeforeAfter(out, before, after);
    }
    out += ']';
  }

 private:
  std::vector<std::string> heads_;
};

// A line's texts, as stored; empty ones are stored as NULL (changes as []).
struct NewLine {
  // Views only: the texts must stay alive until the statement holding them has run.
  std::string_view number, action;
  std::string_view changes;  // ChangesText's form
  std::optional<std::string_view> snapshot;
  std::string_view file, sha256;
  // -1 stores a NULL size.
  std::int64_t size = -1;
};

constexpr std::string_view kAppendLine =
    "INSERT INTO norvaly_history (at, user, number, action, changes, snapshot, file, size, sha256) VALUES ";
constexpr std::string_view kLineValues = "(?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Matches the nine marks of kLineValues and the nine binds of BindLine.
constexpr int kLineParameters = 9;

// Bound without copies (an import writes thousands of lines): the texts
// outlive the run, and Unbind makes the statement forget them after it.
void BindLine(data::Statement& s, int first, const NewLine& line, const Actor& actor) {
  // Parameters are first+1 to first+9, so line k of a batch uses first = 9k; an empty number, file
  // or hash becomes NULL, and empty changes become [].
  auto bind = [&](int index, std::string_view text) {
    if (text.empty()) s.BindNull(first + index);
    else s.BindKept(first + index, text);
  };
  // Kept text, so this relies on UtcText's cached string not changing before the statement runs;
  // every line bound into one statement shares its actor's time.
  s.BindKept(first + 1, UtcText(actor.at));
  s.BindKept(first + 2, actor.user);
  bind(3, line.number);
  s.BindKept(first + 4, line.action);
  s.BindKept(first + 5, line.changes.empty() ? std::string_view("[]") : line.changes);
  if (line.snapshot) s.BindKept(first + 6, *line.snapshot);
  else s.BindNull(first + 6);
  bind(7, line.file);
  if (line.size >= 0) s.BindInt64(first + 8, line.size);
  else s.BindNull(first + 8);
  bind(9, line.sha256);
}

struct Unbind {
  data::Statement& statement;
  // Runs on every exit, exceptions too, so a prepared statement given back to the connection keeps
  // no views of texts that are gone.
  ~Unbind() { statement.ClearBindings(); }
};

std::int64_t AppendLine(sqlite3* db, const NewLine& line, const Actor& actor) {
  static const std::string sql = std::string(kAppendLine).append(kLineValues);
  Query s(db, sql);
  // Declared after s, so the bindings are cleared before the borrowed statement is handed back.
  Unbind unbind{*s};
  BindLine(*s, 0, line, actor);
  s->Execute();
  // The id of the line just inserted, which RecordUpload passes on for the digest.
  return sqlite3_last_insert_rowid(db);
}

// Many lines, in statements of kLinesAtOnce rows, much cheaper a line than
// one statement each; the rest one by one, so that two statements serve.
// 100 lines keep within the 999 parameters that any SQLite build allows.
constexpr std::size_t kLinesAtOnce = 100;

void AppendLines(sqlite3* db, std::span<const NewLine> lines, const Actor& actor) {
  // The 100-row statement text is built once per process.
  static const std::string sql = [] {
    std::string text(kAppendLine);
    for (std::size_t i = 0; i < kLinesAtOnce; ++i) text.append(i ? ", " : "").append(kLineValues);
    return text;
  }();
  std::size_t at = 0;
  // Example: 250 lines give two statements of 100 rows, then 50 single inserts; an empty span
  // writes nothing.
  for (; lines.size() - at >= kLinesAtOnce; at += kLinesAtOnce) {
    Query s(db, sql);
    Unbind unbind{*s};
    for (std::size_t i = 0; i < kLinesAtOnce; ++i)
      BindLine(*s, static_cast<int>(i) * kLineParameters, lines[at + i], actor);
    s->Execute();
  }
  for (; at < lines.size(); ++at) AppendLine(db, lines[at], actor);
}

// The last line that saw a 标准号's record, and the record as it saw it;
// null when that line holds none (a deletion).
struct Seen {
  std::int64_t id = 0;
  Json record;
};

std::optional<Seen> LastSeen(sqlite3* db, const std::string& number) {
  // Only actions that leave a record's state count; status, review and upload lines are passed
  // over.
  Query s(db,
          "SELECT id, snapshot, action, changes FROM norvaly_history WHERE number = ? AND action IN "
          "('新增', '修改', '删除', '恢复', '其他程序修改') ORDER BY id DESC LIMIT 1");
  s->Bind(1, number);
  if (!s->Step()) return std::nullopt;
  Seen seen{s->Int64(0), Json(nullptr)};
  if (!s->IsNull(1)) {
    // Parsed without exceptions; a deletion leaves no snapshot, so its record stays null.
    seen.record = Json::parse(s->TextView(1), nullptr, false);
  } else if (s->TextView(2) == "新增") {
    // A new record's changes are all of it: every column it was given.
    seen.record = Json::object();
    for (const auto& c : ChangesFrom(s->Text(3))) seen.record[c.field] = JsonValue(c.after);
  }
  return seen;
}

// What history last saw of a 标准号's record; null when it never saw it.
Json LastSnapshot(sqlite3* db, const std::string& number) {
  auto seen = LastSeen(db, number);
  // Null both when history never saw the number and when its last state is a deletion.
  return seen ? std::move(seen->record) : Json(nullptr);
}

bool Exists(sqlite3* db, const char* sql, const std::string& value) {
  data::Statement s(db, sql);
  s.Bind(1, value);
  return s.Step();
}

}  // namespace

// Saves the thread's previous connection so that scopes nest; the destructor puts it back.
ConnectionScope::ConnectionScope(data::TFDConnection* connection) : previous_(CurrentConnection()) {
  CurrentConnection() = connection;
}

ConnectionScope::~ConnectionScope() { CurrentConnection() = previous_; }

// Kept between 1 and 1200: 0 becomes 1 and 5000 becomes 1200.
void SetReviewMonths(int months) { review_months = std::clamp(months, 1, 1200); }
int ReviewMonths() { return review_months; }

std::string LocalTime(std::time_t at) { return TimeText(at, true, "%Y-%m-%d %H:%M:%S"); }

std::string LocalTimeOf(const std::string& stored_utc) {
  const std::time_t at = ParseUtc(stored_utc);
  return at < 0 ? stored_utc : LocalTime(at);
}

bool Status::operator==(const Status& o) const {
  // Compares the number and the eight status fields; stored takes no part, so an unstored default
  // equals a stored row with the same values.
  return number == o.number && status == o.status && published == o.published && effective == o.effective &&
         withdrawn == o.withdrawn && replaces == o.replaces && replaced_by == o.replaced_by &&
         control_no == o.control_no && note == o.note;
}

// The order is fixed and shared: StatusChanges pairs fields by position, and RestoreStatus's
// targets follow it.
std::vector<std::pair<std::string, std::string>> StatusFields(const Status& s) {
  return {{"状态", s.status},         {"发布日期", s.published},     {"实施日期", s.effective},
          {"废止日期", s.withdrawn},  {"代替标准", s.replaces},      {"被代替标准", s.replaced_by},
          {"受控编号", s.control_no}, {"备注", s.note}};
}

bool ValidDate(const std::string& text) {
  // Only YYYY-MM-DD with digits in every other place, a year from 1900 and a day the month has;
  // February has 29 days in years divisible by 4 but not by 100, or by 400, so 2000 has one and
  // 1900 not.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  const int year = std::stoi(text.substr(0, 4)), month = std::stoi(text.substr(5, 2)),
            day = std::stoi(text.substr(8, 2));
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1900 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::string CheckStatus(const Status& s) {
  // Returns the first problem as a sentence for the staff, or an empty string when there is none;
  // empty dates are allowed and lengths count bytes.
  if (std::find(kStatuses.begin(), kStatuses.end(), s.status) == kStatuses.end())
    return "状态“" + s.status + "”不是可选的状态之一。";
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"发布日期", s.published}, {"实施日期", s.effective}, {"废止日期", s.withdrawn}})
    if (!value.empty() && !ValidDate(value)) return name + "“" + value + "”不是有效的日期，请按 2024-01-31 的格式填写。";
  for (const auto& [name, value] : StatusFields(s))
    if (value.size() > 1000) return name + "过长（最多 1000 字节）。";
  return {};
}

Status ReadStatus(sqlite3* db, const std::string& number) {
  Query q(db,
                    "SELECT status, published, effective, withdrawn, replaces, replaced_by, control_no, note "
                    "FROM norvaly_status WHERE number = ?");
  q->Bind(1, number);
  Status s;
  s.number = number;
  // With no row, the number is set, the rest stays a default Status and stored stays false.
  if (!q->Step()) return s;
  std::string* fields[] = {&s.status, &s.published, &s.effective, &s.withdrawn,
                           &s.replaces, &s.replaced_by, &s.control_no, &s.note};
  for (int i = 0; i < 8; ++i) *fields[i] = q->Text(i);
  s.stored = true;
  return s;
}

std::map<std::string, Status> ReadStatuses(sqlite3* db) {
  data::Statement q(db,
                    "SELECT number, status, published, effective, withdrawn, replaces, replaced_by, control_no, "
                    "note FROM norvaly_status");
  std::map<std::string, Status> all;
  while (q.Step()) {
    Status s;
    std::string* fields[] = {&s.number, &s.status, &s.published, &s.effective, &s.withdrawn,
                             &s.replaces, &s.replaced_by, &s.control_no, &s.note};
    for (int i = 0; i < 9; ++i) *fields[i] = q.Text(i);
    s.stored = true;
    all.emplace(s.number, std::move(s));
  }
  return all;
}

namespace {

// Prepared once on the connection: an import stores thousands.
void StoreStatus(sqlite3* db, const Status& s, const Actor& actor) {
  Query w(db,
          "INSERT OR REPLACE INTO norvaly_status (number, status, published, effective, withdrawn, "
          "replaces, replaced_by, control_no, note, changed_at, changed_by) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const std::string* fields[] = {&s.number, &s.status, &s.published, &s.effective, &s.withdrawn,
                                 &s.replaces, &s.replaced_by, &s.control_no, &s.note};
  for (int i = 0; i < 9; ++i) {
    // Number and status are always bound as text, and the other seven fields go in as NULL when
    // empty; INSERT OR REPLACE swaps the whole row, changed_at and changed_by included.
    if (i < 2) w->Bind(i + 1, *fields[i]);
    else w->BindNullable(i + 1, Nullable(*fields[i]));
  }
  w->Bind(10, UtcText(actor.at));
  w->Bind(11, actor.user);
  w->Execute();
}

std::vector<FieldChange> StatusChanges(const Status& before, const Status& after) {
  std::vector<FieldChange> changes;
  const auto b = StatusFields(before), a = StatusFields(after);
  // Fields are paired by position in StatusFields, and empty texts are recorded as absent.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (b[i].second != a[i].second) changes.push_back({a[i].first, Nullable(b[i].second), Nullable(a[i].second)});
  return changes;
}

}  // namespace

bool WriteStatus(sqlite3* db, const Status& status, const Actor& actor) {
  // Checked before any database work, so an invalid status throws with nothing written.
  if (const std::string problem = CheckStatus(status); !problem.empty()) throw data::Error(problem);
  // The status row and its history line are written together, within a savepoint released only at
  // the end.
  data::Savepoint step(db);
  const Status before = ReadStatus(db, status.number);
  // An unchanged status writes nothing and returns false.
  if (before == status) return false;
  StoreStatus(db, status, actor);
  auto changes = StatusChanges(before, status);
  if (!changes.empty()) AppendLine(db, {status.number, "状态", ChangesText(changes), std::nullopt, "", "", -1}, actor);
  step.Release();
  return true;
}

namespace {

std::string_view NumberIn(const std::vector<std::string>& columns, const Values* values) {
  if (!values) return {};
  // The 标准号 column's value as a view into values, or an empty view when values are absent, the
  // column is missing or its value is NULL.
  for (std::size_t i = 0; i < columns.size() && i < values->size(); ++i)
    if (columns[i] == "标准号") return (*values)[i] ? std::string_view(*(*values)[i]) : std::string_view();
  return {};
}

// A record that history last saw otherwise was changed by someone who left
// no line: say so before the editor's own line, so nothing is put on him.
void NoteOtherProgram(sqlite3* db, const std::string& number, const Json& before, const Actor& actor) {
  // Compares what history last saw with the record as read just before this edit; any difference
  // goes under kOtherProgram with the editor's time, and the record as read becomes the snapshot.
  const Json seen = LastSnapshot(db, number);
  if (seen.is_null()) return;
  auto changes = Differences(seen, before);
  if (changes.empty()) return;
  AppendLine(db, {number, "其他程序修改", ChangesText(changes), Dumped(before), "", "", -1}, {kOtherProgram, actor.at});
}

// A new 标准号 takes the old one's status, reviews and history, unless
// another record still holds the old one: then the new one starts afresh
// with a copy of its status.
void CarryRename(sqlite3* db, const std::string& from, const std::string& to, const Actor& actor) {
  // Example: A renamed to B. When B has no status, A's is copied to it. When another BZ row still
  // has A, A keeps all its own; otherwise A's status row is dropped and its reviews and history
  // move to B. A status B already held is kept.
  if (from.empty() || from == to) return;
  const bool still_used = Exists(db, "SELECT 1 FROM BZ WHERE 标准号 = ?", from);
  const bool taken = Exists(db, "SELECT 1 FROM norvaly_status WHERE number = ?", to);
  Status status = ReadStatus(db, from);
  if (status.stored && !taken) {
    status.number = to;
    StoreStatus(db, status, actor);
  }
  if (still_used) return;
  data::Statement drop(db, "DELETE FROM norvaly_status WHERE number = ?");
  drop.Bind(1, from);
  drop.Execute();
  for (const char* sql : {"UPDATE norvaly_review SET number = ?2 WHERE number = ?1",
                          "UPDATE norvaly_history SET number = ?2 WHERE number = ?1"}) {
    data::Statement s(db, sql);
    s.Bind(1, from);
    s.Bind(2, to);
    s.Execute();
  }
}

void Archive(sqlite3* db, const std::string& number, const Json& record, const Actor& actor) {
  // The deleted record goes to the archive, together with its status when one is stored, keyed by
  // StatusFields' names; the status row is dropped only when no other BZ row still has the number.
  const Status status = ReadStatus(db, number);
  data::Statement s(db,
                    "INSERT INTO norvaly_archive (number, deleted_at, deleted_by, record, status) "
                    "VALUES (?, ?, ?, ?, ?)");
  s.BindNullable(1, Nullable(number));
  s.Bind(2, UtcText(actor.at));
  s.Bind(3, actor.user);
  s.Bind(4, Dumped(record));
  if (status.stored) {
    Json fields = Json::object();
    for (const auto& [name, value] : StatusFields(status)) fields[name] = value;
    s.Bind(5, Dumped(fields));
  } else {
    s.BindNull(5);
  }
  s.Execute();
  if (!Exists(db, "SELECT 1 FROM BZ WHERE 标准号 = ?", number)) {
    data::Statement drop(db, "DELETE FROM norvaly_status WHERE number = ?");
    drop.Bind(1, number);
    drop.Execute();
  }
}

}  // namespace

void RecordInsertions(sqlite3* db, const std::vector<std::string>& columns, std::span<const Values> records,
                      const Actor& actor) {
  // All changes texts first, in one buffer, and the lines' views into it after.
  std::string texts;
  // End offsets into texts; views are taken only once texts has stopped growing, since growth may
  // move its buffer.
  std::vector<std::size_t> ends;
  ends.reserve(records.size());
  const ChangesWriter writer(columns);
  for (const auto& record : records) {
    writer.Append(texts, nullptr, &record);
    ends.push_back(texts.size());
  }
  std::vector<NewLine> lines;
  lines.reserve(records.size());
  // start is the previous record's end, 0 for the first.
  for (std::size_t i = 0, start = 0; i < records.size(); start = ends[i++]) {
    // A new record's changes hold all of it (LastSeen reads them so): no snapshot.
    const std::string_view changes = std::string_view(texts).substr(start, ends[i] - start);
    lines.push_back({NumberIn(columns, &records[i]), "新增", changes, std::nullopt, "", "", -1});
  }
  AppendLines(db, lines, actor);
}

void RecordWrittenChange(const data::TWrittenChange& change, const Actor& actor) {
  sqlite3* db = change.Db;
  // An insertion is a single record through the batch path.
  if (change.Kind == data::ukInsert) return RecordInsertions(db, change.Columns, {change.After, 1}, actor);
  const std::string before_number(NumberIn(change.Columns, change.Before));
  const std::string after_number(NumberIn(change.Columns, change.After));
  // Only what compares with a stored snapshot needs the record as a tree.
  const Json before = change.Before ? Snapshot(change.Columns, *change.Before) : Json(nullptr);
  // Noted before the editor's line, so the other program's line gets the lower id.
  if (change.Before) NoteOtherProgram(db, before_number, before, actor);
  // Run before the line is written, so the history under the old number has moved before the new
  // line joins it under the new one.
  if (change.Kind == data::ukModify) CarryRename(db, before_number, after_number, actor);
  const bool modify = change.Kind == data::ukModify;
  std::string changes, snapshot;
  // Before and after are compared index by index; a deletion, with no after, lists every non-null
  // old value.
  ChangesWriter(change.Columns).Append(changes, change.Before, change.After);
  if (modify) AppendSnapshot(snapshot, change.Columns, *change.After);
  // A modification's line goes under the new number with the new record as snapshot; a deletion's
  // goes under the old number with no snapshot.
  AppendLine(db,
             {modify ? after_number : before_number, modify ? "修改" : "删除", changes,
              modify ? std::optional<std::string_view>(snapshot) : std::nullopt, "", "", -1},
             actor);
  // Only after the line; the record archived is the before snapshot.
  if (change.Kind == data::ukDelete) Archive(db, before_number, before, actor);
}

std::int64_t RecordUpload(sqlite3* db, const std::string& file, std::int64_t size, const std::string& sha256,
                          const Actor& actor) {
  // No number and empty changes, so [] is stored; an empty sha256 is stored as NULL until the
  // digest is filled in.
  return AppendLine(db, {"", "上传", "", std::nullopt, file, sha256, size}, actor);
}

namespace {

HistoryLine LineFrom(const data::Statement& q) {
  HistoryLine line;
  // Column order follows ReadHistory's SELECT; a NULL size reads as -1, and the time is shown as
  // local time.
  line.id = q.Int64(0);
  line.at = LocalTimeOf(q.Text(1));
  line.user = q.Text(2);
  line.number = q.Text(3);
  line.action = q.Text(4);
  line.changes = ChangesFrom(q.Text(5));
  line.file = q.Text(6);
  line.size = q.IsNull(7) ? -1 : q.Int64(7);
  line.sha256 = q.Text(8);
  return line;
}

}  // namespace

std::int64_t LastLineId(sqlite3* db) {
  Query q(db, "SELECT coalesce(max(id), 0) FROM norvaly_history");
  return q->Step() ? q->Int64(0) : 0;
}

namespace {

// Only a record read after history's last line about it can tell: one read
// before shows an older state, not somebody else's change.
std::optional<HistoryLine> UnrecordedLine(sqlite3* db, const std::string& number, const ReadRecord& read) {
  const auto seen = LastSeen(db, number);
  // Nothing is returned when history never saw the record, saw it deleted last, or has a line
  // newer than read_after.
  if (!seen || seen->record.is_null() || seen->id > read.read_after) return std::nullopt;
  auto changes = Differences(seen->record, Snapshot(read.columns, read.values));
  if (changes.empty()) return std::nullopt;
  HistoryLine line;
  // The line has no id or time: it stands for a change that no stored line holds.
  line.user = kOtherProgram;
  line.number = number;
  line.action = "其他程序修改";
  line.changes = std::move(changes);
  line.unrecorded = true;
  return line;
}

}  // namespace

std::vector<HistoryLine> ReadHistory(sqlite3* db, const std::string& number, const std::string& file,
                                     const std::optional<ReadRecord>& read, int limit,
                                     const std::function<bool(std::int64_t id)>& known) {
  std::vector<HistoryLine> lines;
  // The unrecorded line goes first and does not count against limit.
  if (read && !number.empty())
    if (auto line = UnrecordedLine(db, number, *read)) lines.push_back(std::move(*line));
  // The record's lines and its file's, each newest first along its own
  // index, then merged: one query with OR would read and sort them all.
  std::vector<HistoryLine> found;
  // The file query leaves out lines already under this number, so no line is found twice; it is
  // skipped when file is empty.
  for (const char* where : {"number = ?1", "file = ?1 AND coalesce(number, '') <> ?2"}) {
    if (where[0] == 'f' && file.empty()) continue;
    Query q(db, std::string("SELECT id, at, user, number, action, changes, file, size, sha256 "
                                      "FROM norvaly_history WHERE ") + where + " ORDER BY id DESC LIMIT ?3");
    q->Bind(1, where[0] == 'f' ? file : number);
    q->Bind(2, number);
    q->BindInt64(3, limit);
    while (q->Step()) {
      // Lines the caller already knows are kept as bare ids, so they are not parsed.
      if (known && known(q->Int64(0)))
        found.emplace_back().id = q->Int64(0);
      else
        found.push_back(LineFrom(*q));
    }
  }
  // Example: limit 20 reads up to 20 lines by each query; the up to 40 found are sorted newest
  // first and cut to 20.
  std::sort(found.begin(), found.end(), [](const HistoryLine& a, const HistoryLine& b) { return a.id > b.id; });
  if (found.size() > static_cast<std::size_t>(limit)) found.resize(limit);
  for (auto& line : found) lines.push_back(std::move(line));
  return lines;
}

namespace {

// Reviews before this time (stored UTC text) are too old.
std::string ReviewCutoff(int months, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  // Months are taken off the local calendar and mktime normalises month and day, so a day past the
  // target month's end rolls forward into the next month; tm_isdst -1 lets mktime settle daylight
  // saving.
  local.tm_mon -= months;
  local.tm_isdst = -1;
  // The cutoff is compared as text with the stored UTC times, which sort in time order because
  // their format has a fixed width.
  return UtcText(std::mktime(&local));
}

// Standards in use (not 废止 or 被代替) never reviewed or reviewed too long ago.
const char* const kDueSelect =
    " FROM BZ b LEFT JOIN norvaly_status s ON s.number = b.标准号"
    " LEFT JOIN (SELECT number, MAX(reviewed_at) AS last FROM norvaly_review GROUP BY number) r"
    " ON r.number = b.标准号"
    " WHERE coalesce(b.标准号, '') <> '' AND coalesce(s.status, '现行') NOT IN ('废止', '被代替')"
    " AND (r.last IS NULL OR r.last < ?)";

Status StatusAfterReview(Status status, const Review& review) {
  // 已废止 and 被代替 set the matching status, the latter with its successor; 现行有效 sets 现行, except for a
  // standard marked 即将实施, which keeps that status.
  if (review.result == "已废止") {
    status.status = "废止";
  } else if (review.result == "被代替") {
    status.status = "被代替";
    status.replaced_by = review.replaced_by;
  } else if (status.status != "即将实施") {
    status.status = "现行";
  }
  return status;
}

void WriteReview(sqlite3* db, const Review& review, const std::set<std::string>& numbers, const Actor& actor) {
  // Checks run in order and the first failure throws: the result, a successor for 被代替, lengths in
  // bytes, then the number being among BZ's.
  if (std::find(kReviewResults.begin(), kReviewResults.end(), review.result) == kReviewResults.end())
    throw data::Error("查新结果“" + review.result + "”不是可选的结果之一。");
  if (review.result == "被代替" && review.replaced_by.empty())
    throw data::Error("标准号“" + review.number + "”：结果为被代替时，请填写代替它的标准号。");
  if (review.replaced_by.size() > 1000 || review.note.size() > 1000)
    throw data::Error("标准号“" + review.number + "”：代替标准或备注过长（最多 1000 字节）。");
  if (review.number.empty() || !numbers.count(review.number))
    throw data::Error("标准号“" + review.number + "”不在标准清单中。");
  data::Statement s(db,
                    "INSERT INTO norvaly_review (number, reviewed_at, reviewed_by, result, replaced_by, note) "
                    "VALUES (?, ?, ?, ?, ?, ?)");
  s.Bind(1, review.number);
  s.Bind(2, UtcText(actor.at));
  s.Bind(3, actor.user);
  s.Bind(4, review.result);
  s.BindNullable(5, Nullable(review.replaced_by));
  s.BindNullable(6, Nullable(review.note));
  s.Execute();
  std::vector<FieldChange> changes = {{"查新结果", std::nullopt, review.result}};
  if (!review.replaced_by.empty()) changes.push_back({"被代替标准", std::nullopt, review.replaced_by});
  if (!review.note.empty()) changes.push_back({"备注", std::nullopt, review.note});
  // The review writes its own 查新 line; WriteStatus may add a 状态 line after it when the status
  // changes.
  AppendLine(db, {review.number, "查新", ChangesText(changes), std::nullopt, "", "", -1}, actor);
  WriteStatus(db, StatusAfterReview(ReadStatus(db, review.number), review), actor);
}

}  // namespace

void WriteReviews(sqlite3* db, const std::vector<Review>& reviews, const Actor& actor) {
  // Released only once every review is written.
  data::Savepoint all(db);
  // One pass over BZ, which has no index of ours to look numbers up in.
  std::set<std::string> numbers;
  data::Statement q(db, "SELECT 标准号 FROM BZ WHERE 标准号 IS NOT NULL");
  while (q.Step()) numbers.insert(q.Text(0));
  for (const auto& review : reviews) WriteReview(db, review, numbers, actor);
  all.Release();
}

std::vector<DueStandard> DueForReview(sqlite3* db, int months, std::time_t now) {
  data::Statement q(db, std::string("SELECT b.标准号, b.标准名称, b.使用部门, coalesce(s.status, '现行'), r.last") +
                            kDueSelect + " ORDER BY b.标准号");
  q.Bind(1, ReviewCutoff(months, now));
  std::vector<DueStandard> due;
  while (q.Step()) {
    DueStandard d{q.Text(0), q.Text(1), q.Text(2), q.Text(3), ""};
    // Only the local date, the first 10 characters of the local time.
    if (!q.IsNull(4)) d.last_reviewed = LocalTimeOf(q.Text(4)).substr(0, 10);
    due.push_back(std::move(d));
  }
  return due;
}

std::vector<ReviewRecord> ReadReviews(sqlite3* db, int limit) {
  data::Statement q(db,
                    "SELECT r.number, (SELECT 标准名称 FROM BZ WHERE 标准号 = r.number LIMIT 1), r.reviewed_at, "
                    "r.reviewed_by, r.result, r.replaced_by, r.note FROM norvaly_review r ORDER BY r.id DESC LIMIT ?");
  q.BindInt64(1, limit);
  std::vector<ReviewRecord> out;
  while (q.Step())
    out.push_back({q.Text(0), q.Text(1), LocalTimeOf(q.Text(2)), q.Text(3), q.Text(4), q.Text(5), q.Text(6)});
  return out;
}

Summary Summarise(sqlite3* db, int review_months, std::time_t now) {
  Summary summary;
  std::map<std::string, long long> counts;
  data::Statement by_status(db,
                            "SELECT coalesce(s.status, '现行'), count(*) FROM BZ b "
                            "LEFT JOIN norvaly_status s ON s.number = b.标准号 GROUP BY 1");
  while (by_status.Step()) counts[by_status.Text(0)] += by_status.Int64(1);
  // by_status follows kStatuses' order, zeros included, and total sums only those statuses.
  for (const auto& status : kStatuses) {
    summary.by_status.emplace_back(status, counts[status]);
    summary.total += counts[status];
  }
  // An empty or NULL department counts as （未填）; the largest groups come first, and ties go by
  // name.
  data::Statement by_department(db,
                                "SELECT coalesce(nullif(使用部门, ''), '（未填）'), count(*) FROM BZ "
                                "GROUP BY 1 ORDER BY 2 DESC, 1");
  while (by_department.Step()) summary.by_department.emplace_back(by_department.Text(0), by_department.Int64(1));
  data::Statement overdue(db, std::string("SELECT count(*)") + kDueSelect);
  overdue.Bind(1, ReviewCutoff(review_months, now));
  if (overdue.Step()) summary.overdue = overdue.Int64(0);
  return summary;
}

std::vector<ArchivedRecord> ReadArchive(sqlite3* db, int limit) {
  data::Statement q(db,
                    "SELECT id, number, deleted_at, deleted_by, restored_at, restored_by, record "
                    "FROM norvaly_archive ORDER BY id DESC LIMIT ?");
  q.BindInt64(1, limit);
  std::vector<ArchivedRecord> out;
  while (q.Step()) {
    ArchivedRecord a;
    a.id = q.Int64(0);
    a.number = q.Text(1);
    a.deleted_at = LocalTimeOf(q.Text(2));
    a.deleted_by = q.Text(3);
    a.restored_at = q.IsNull(4) ? "" : LocalTimeOf(q.Text(4));
    a.restored_by = q.Text(5);
    const Json record = Json::parse(q.Text(6), nullptr, false);
    // Values keep the stored key order, as ordered_json keeps it; a corrupt record gives no
    // values.
    if (record.is_object())
      for (const auto& item : record.items()) a.values.emplace_back(item.key(), FromJson(item.value()));
    out.push_back(std::move(a));
  }
  return out;
}

namespace {

std::vector<std::string> BzColumns(sqlite3* db) {
  // The columns BZ has now, which may differ from those it had when the row was archived.
  data::Statement q(db, "SELECT name FROM pragma_table_info('BZ')");
  std::vector<std::string> columns;
  while (q.Step()) columns.push_back(q.Text(0));
  return columns;
}

std::string Quoted(const std::string& name) {
  std::string out = "\"";
  // Double quotes inside are doubled: a"b becomes "a""b".
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The archived values put back as a new row of BZ, for the columns BZ still has.
Json InsertArchived(sqlite3* db, const Json& record) {
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> values;
  // Columns BZ no longer has are dropped, and columns the archive lacks get their defaults; with
  // no column in common the row is inserted with DEFAULT VALUES.
  for (const auto& column : BzColumns(db))
    if (record.contains(column)) {
      names.push_back(column);
      values.push_back(FromJson(record[column]));
    }
  std::string sql = "INSERT INTO BZ ";
  if (names.empty()) {
    sql += "DEFAULT VALUES";
  } else {
    std::string list, marks;
    for (const auto& name : names) {
      list += (list.empty() ? "" : ", ") + Quoted(name);
      marks += marks.empty() ? "?" : ", ?";
    }
    sql += "(" + list + ") VALUES (" + marks + ")";
  }
  data::Statement insert(db, sql);
  for (std::size_t i = 0; i < values.size(); ++i) insert.BindNullable(static_cast<int>(i) + 1, values[i]);
  insert.Execute();
  Json restored = Json::object();
  for (std::size_t i = 0; i < names.size(); ++i) restored[names[i]] = JsonValue(values[i]);
  // What was inserted becomes the restore line's snapshot.
  return restored;
}

void RestoreStatus(sqlite3* db, const std::string& number, const std::string& stored, const Actor& actor) {
  const Json fields = Json::parse(stored, nullptr, false);
  // Nothing happens for an empty number, for an archived status that is no JSON object, or for a
  // number that has a status row again.
  if (number.empty() || !fields.is_object() || ReadStatus(db, number).stored) return;
  Status status;
  status.number = number;
  std::string* targets[] = {&status.status, &status.published, &status.effective, &status.withdrawn,
                            &status.replaces, &status.replaced_by, &status.control_no, &status.note};
  const auto names = StatusFields(status);
  // Fields that are missing or not strings keep their defaults.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (fields.contains(names[i].first) && fields[names[i].first].is_string())
      *targets[i] = fields[names[i].first].get<std::string>();
  // A status failing CheckStatus is left out without an error.
  if (CheckStatus(status).empty()) StoreStatus(db, status, actor);
}

}  // namespace

void RestoreArchived(sqlite3* db, std::int64_t id, const Actor& actor) {
  data::Savepoint step(db);
  data::Statement q(db, "SELECT number, record, status, restored_at IS NOT NULL FROM norvaly_archive WHERE id = ?");
  q.BindInt64(1, id);
  // Checks run in order: the archive row exists, is not yet restored, parses as an object, and its
  // number is not in BZ now; any failure throws before BZ is touched.
  if (!q.Step()) throw data::Error("归档中没有这条记录。");
  if (q.Int64(3) != 0) throw data::Error("这条记录已经恢复过了。");
  const std::string number = q.Text(0), status = q.Text(2);
  const Json record = Json::parse(q.Text(1), nullptr, false);
  if (!record.is_object()) throw data::Error("归档中的这条记录已损坏，无法恢复。");
  if (!number.empty() && Exists(db, "SELECT 1 FROM BZ WHERE 标准号 = ?", number))
    throw data::Error("标准清单中已有标准号“" + number + "”的记录，不能再恢复一条相同标准号的记录。");
  const Json restored = InsertArchived(db, record);
  RestoreStatus(db, number, status, actor);
  // The restore line lists every restored value as a change from nothing, with the restored record
  // as snapshot.
  AppendLine(db, {number, "恢复", ChangesText(Differences(Json(nullptr), restored)), Dumped(restored), "", "", -1}, actor);
  // The archive row is marked restored, so a second restore of it is refused.
  data::Statement mark(db, "UPDATE norvaly_archive SET restored_at = ?, restored_by = ? WHERE id = ?");
  mark.Bind(1, UtcText(actor.at));
  mark.Bind(2, actor.user);
  mark.BindInt64(3, id);
  mark.Execute();
  step.Release();
}

}  // namespace records

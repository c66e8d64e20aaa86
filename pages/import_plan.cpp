/*
 * Works out what each data row of an imported sheet would do to the BZ register, and writes it
 * once confirmed. MakePlan maps the headers to KnownColumns, reads the BZ rows whose 标准号 the sheet
 * names, checks each row's fields and compares them with what is stored. The result is a Plan of
 * new, changed, unchanged and refused rows. WritePlan applies the new and changed rows in file
 * order inside one savepoint, batching inserts. PreviewOn stamps the plan with the connection's
 * data version; ConfirmOn writes the previewed plan directly when that version is unchanged, and
 * otherwise replans and writes only if the fingerprint still matches.
 */
#include "pages/import_plan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "data/statement.h"
#include "data/table.h"
#include "data/error.h"
#include "data/transaction.h"

namespace imports {

namespace {

constexpr std::size_t kBzFields = 4;  // 标准号, 标准名称, 使用部门, 文件名称: BZ's own columns
// kStatus is the index of 状态; the eight fields from it on are the ones StatusAfter maps into
// records::Status.
constexpr std::size_t kNumber = 0, kStatus = kBzFields;

// Indexes 5 to 7 of KnownColumns: 发布日期, 实施日期 and 废止日期.
bool DateField(std::size_t field) { return field >= kBzFields + 1 && field <= kBzFields + 3; }

std::size_t Characters(std::string_view text) {
  // Counts UTF-8 lead bytes by skipping continuation bytes of the form 10xxxxxx, so 标准 counts 2
  // though it is 6 bytes.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Days since 1970-01-01 as YYYY-MM-DD (proleptic Gregorian).
std::string CivilDate(long days) {
  // Traced for days = 0: era 4, day of era 135080, year of era 369, day of year 306 counted from
  // March, mp 10. That gives month 1, day 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long doe = days - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  return fmt::format("{:04}-{:02}-{:02}", yoe + era * 400 + (month <= 2), month, day);
}

// 2024-1-5, 2024/01/05, 2024.1.5 or 2024年1月5日.
std::optional<std::string> TextDate(std::string_view written) {
  std::string text;
  for (std::size_t i = 0; i < written.size();) {
    const std::string_view rest = written.substr(i);
    // 年 and 月 are three UTF-8 bytes each and become separators. 日 is dropped only as the very last
    // character, so 2024年1月5日 becomes 2024-1-5.
    if (rest.starts_with("年") || rest.starts_with("月")) text += '-', i += 3;
    else if (rest == "日") i += 3;
    else text += written[i++];
  }
  int parts[3] = {0, 0, 0}, digits[3] = {0, 0, 0}, part = 0;
  for (char c : text) {
    // A fifth digit in any part falls to the last branch and rejects the text.
    if (c >= '0' && c <= '9' && digits[part] < 4) {
      parts[part] = parts[part] * 10 + (c - '0');
      ++digits[part];
    } else if ((c == '-' || c == '/' || c == '.') && part < 2 && digits[part] > 0) {
      ++part;
    } else {
      return std::nullopt;
    }
  }
  // The year needs exactly four digits and the month and day one or two each, so 24-1-5 fails.
  if (part != 2 || digits[0] != 4 || digits[1] > 2 || digits[2] > 2 || digits[2] == 0) return std::nullopt;
  std::string date = fmt::format("{:04}-{:02}-{:02}", parts[0], parts[1], parts[2]);
  if (!records::ValidDate(date)) return std::nullopt;
  return date;
}

}  // namespace

// This order fixes every field index in this file: 0 to 3 are BZ's columns, 4 is 状态, and 5 to 7
// are the dates.
const std::vector<std::string>& KnownColumns() {
  static const std::vector<std::string> columns = {"标准号",   "标准名称", "使用部门",   "文件名称",
                                                   "状态",     "发布日期", "实施日期",   "废止日期",
                                                   "代替标准", "被代替标准", "受控编号", "备注"};
  return columns;
}

std::optional<std::string> ImportDate(const Cell& cell) {
  const std::string text(TrimBlanks(cell.text));
  if (cell.number) {
    char* end = nullptr;
    const double serial = std::strtod(text.c_str(), &end);
    // 1900-01-01 up to 9999-12-31; Excel counts a 29 February 1900 that never was.
    if (text.empty() || *end || !(serial >= 61 && serial < 2958466)) return std::nullopt;
    return CivilDate(static_cast<long>(std::floor(serial)) - 25569);
  }
  return TextDate(text);
}

std::vector<int> MatchColumns(const std::vector<std::string>& headers, std::vector<std::string>* unknown) {
  const auto& known = KnownColumns();
  std::vector<int> columns(known.size(), -1);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string header(TrimBlanks(headers[i]));
    const auto at = std::find(known.begin(), known.end(), header);
    if (at == known.end()) {
      // Blank headers are skipped without a note.
      if (unknown && !header.empty()) unknown->push_back(header);
      continue;
    }
    int& column = columns[static_cast<std::size_t>(at - known.begin())];
    // A known header given twice refuses the whole file.
    if (column >= 0) throw Refused("表头中“" + header + "”列出现了两次，无法确定用哪一列，请删去一列后再导入。");
    column = static_cast<int>(i);
  }
  // Only 标准号 is required; every other known column may be absent.
  if (columns[kNumber] < 0)
    throw Refused("文件的表头中没有“标准号”列。第一行（表头）需含有“标准号”，以及“标准名称”“使用部门”“文件名称”等列。");
  return columns;
}

// Serializes each row's line, outcome, rowid, reason, number and changes, so two plans compare
// equal only when all of these match. The 0x01 mark stands for an absent value, so it differs from
// an empty one.
std::string Plan::Fingerprint() const {
  std::string text;
  for (const auto& row : rows) {
    text += fmt::format("{}|{}|{}|{}|{}\n", row.line, static_cast<int>(row.outcome), row.rowid, row.reason, row.number);
    for (const auto& c : row.changes)
      text += fmt::format("{}:{}:{};", c.field, c.before.value_or("\x01"), c.after.value_or("\x01"));
  }
  return text;
}

namespace {

// A BZ row as read: its rowid and every column's value, with an SQL null kept as no value.
struct Existing {
  std::int64_t rowid = 0;
  std::vector<std::optional<std::string>> values;
};
using ByNumber = std::map<std::string, std::vector<Existing>, std::less<>>;

// A row's fields in KnownColumns' order, as views into the sheet (a file
// of thousands of rows is not copied); nothing where the file has no such
// column. Dates read are held here as YYYY-MM-DD.
class Fields {
 public:
  Fields(const SheetRow& row, const std::vector<int>& columns);
  // Nothing for a column the file lacks. A date field yields its YYYY-MM-DD text, or its original
  // text behind the 0x01 mark.
  std::optional<std::string_view> operator[](std::size_t f) const {
    if (!given_[f]) return std::nullopt;
    if (DateField(f)) return std::string_view(dates_[f - kFirstDate]);
    return text_[f];
  }
  std::size_t size() const { return text_.size(); }

 private:
  static constexpr std::size_t kFirstDate = kBzFields + 1;
  // Twelve slots, one for each KnownColumns entry.
  std::array<std::string_view, 12> text_{};
  std::array<bool, 12> given_{};
  std::array<std::string, 3> dates_;
};

// The rows' 标准号 in order, with each row's index: found by halving, and
// equal ones side by side.
using Numbers = std::vector<std::pair<std::string_view, std::size_t>>;

// Rows whose 标准号 cell is missing or blank are left out. Sorting the pairs puts equal numbers
// together, in row order.
Numbers SortedNumbers(const Sheet& sheet, int column) {
  Numbers numbers;
  numbers.reserve(sheet.rows.size());
  const auto at = static_cast<std::size_t>(column);
  for (std::size_t i = 0; i < sheet.rows.size(); ++i)
    if (const auto& cells = sheet.rows[i].cells; at < cells.size())
      if (const std::string_view number = TrimBlanks(cells[at].text); !number.empty()) numbers.emplace_back(number, i);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The rows of BZ whose 标准号 the file names, all their columns.
ByNumber ReadBz(sqlite3* db, const Numbers& numbers, std::vector<std::string>& columns,
                std::vector<std::size_t>& known_at) {
  // Reads every BZ row and filters in memory by binary search in numbers, instead of querying once
  // per 标准号.
  data::Statement q(db, "SELECT rowid, * FROM BZ");
  columns.clear();
  // Result column 0 is rowid, so each index into columns is one less than its result column.
  for (int i = 1; i < q.ColumnCount(); ++i) columns.push_back(q.ColumnName(i));
  // columns.size() marks a KnownColumns field that BZ lacks.
  known_at.assign(kBzFields, columns.size());
  for (std::size_t f = 0; f < kBzFields; ++f)
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i] == KnownColumns()[f]) known_at[f] = i;
  ByNumber rows;
  const std::size_t number_at = known_at[kNumber];
  while (q.Step()) {
    // Without a 标准号 column nothing is kept; MakePlan then refuses the import.
    if (number_at >= columns.size()) break;
    const std::string_view number = q.TextView(static_cast<int>(number_at) + 1);
    const auto named = std::lower_bound(numbers.begin(), numbers.end(), Numbers::value_type(number, 0));
    if (named == numbers.end() || named->first != number) continue;
    Existing row{q.Int64(0), {}};
    for (std::size_t i = 0; i < columns.size(); ++i) row.values.push_back(q.NullableText(static_cast<int>(i) + 1));
    // Several BZ rows may share one 标准号; all of them are kept so that MakePlan can refuse such
    // rows.
    rows[std::string(number)].push_back(std::move(row));
  }
  return rows;
}

Fields::Fields(const SheetRow& row, const std::vector<int>& columns) {
  // A column index past the end of a short row leaves the field given but empty.
  for (std::size_t f = 0; f < columns.size() && f < text_.size(); ++f) {
    if (columns[f] < 0) continue;
    given_[f] = true;
    const auto at = static_cast<std::size_t>(columns[f]);
    if (at < row.cells.size()) text_[f] = TrimBlanks(row.cells[at].text);
    if (!DateField(f) || text_[f].empty()) continue;
    // A date that is none keeps its text behind a mark, for the refusal to quote.
    std::string& date = dates_[f - kFirstDate];
    // Dates are read from the cell itself so ImportDate can tell a spreadsheet number from text.
    // E.g. 2024/1/31 becomes 2024-01-31, while abc becomes the mark followed by abc.
    if (auto read = ImportDate(row.cells[at])) date = std::move(*read);
    else date.append("\x01").append(text_[f]);
  }
}

// Why the row cannot be imported, whatever BZ holds; empty when it can.
std::string CheckFields(const Fields& fields) {
  const auto& names = KnownColumns();
  // The checks run in this order, and the first failure is the reason.
  if (!fields[kNumber] || fields[kNumber]->empty()) return "缺少标准号";
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (!fields[f]) continue;
    if (DateField(f) && fields[f]->starts_with('\x01'))
      return fmt::format("日期无效：{}“{}”不是日期，请写成 2024-01-31", names[f], fields[f]->substr(1));
    // Bytes are never fewer than characters: most cells need no count.
    if (const std::size_t n = fields[f]->size() > kMaxCellChars ? Characters(*fields[f]) : 0; n > kMaxCellChars)
      return fmt::format("内容过长：“{}”有 {} 个字，最多 {} 个字", names[f], n, kMaxCellChars);
  }
  const auto& statuses = records::kStatuses;
  if (fields[kStatus] && !fields[kStatus]->empty() &&
      std::find(statuses.begin(), statuses.end(), *fields[kStatus]) == statuses.end())
    return fmt::format("状态“{}”不是可选的状态（现行、即将实施、废止、被代替、待确认）", *fields[kStatus]);
  return {};
}

// The status the file asks for, from what is stored; a blank cell keeps a field.
records::Status StatusAfter(records::Status status, const Fields& fields) {
  // Eight targets, in the same order as KnownColumns from 状态 to 备注.
  std::string* targets[] = {&status.status,   &status.published,   &status.effective,  &status.withdrawn,
                            &status.replaces, &status.replaced_by, &status.control_no, &status.note};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& value = fields[kStatus + i];
    // A blank or absent cell leaves the stored value.
    if (value && !value->empty()) *targets[i] = *value;
  }
  return status;
}

}  // namespace

namespace {

// Duplicates within the file: for each row, the first other row with its 标准号.
std::vector<std::size_t> OtherLines(const Numbers& numbers, const Sheet& sheet) {
  // 0 means the row's 标准号 appears nowhere else in the file.
  std::vector<std::size_t> other(sheet.rows.size(), 0);
  for (std::size_t from = 0, to = 0; from < numbers.size(); from = to) {
    for (to = from + 1; to < numbers.size() && numbers[to].first == numbers[from].first;) ++to;
    if (to - from < 2) continue;
    for (std::size_t at = from; at < to; ++at)
      other[numbers[at].second] = sheet.rows[numbers[at == from ? from + 1 : from].second].line;
  }
  return other;
}

void Compare(RowPlan& row, const Fields& fields, const Existing* existing, const std::vector<std::size_t>& known_at,
             const std::optional<records::Status>& stored) {
  const auto& names = KnownColumns();
  row.values.reserve(kBzFields);
  row.changes.reserve(stored ? kBzFields + 8 : kBzFields);
  for (std::size_t f = 0; f < kBzFields; ++f) {
    std::optional<std::string> before;
    if (existing && known_at[f] < existing->values.size()) before = existing->values[known_at[f]];
    // A blank cell never erases what the register holds: a sheet's gaps are
    // far more often missing data than an order to delete it.
    const bool given = fields[f] && !(existing && fields[f]->empty());
    row.values.push_back(given ? std::string(*fields[f]) : before.value_or(""));
    // An empty field of a new record equals the empty before, so it records no change.
    if (given && before.value_or("") != *fields[f])
      row.changes.push_back({names[f], before, fields[f]->empty() ? std::nullopt : std::optional<std::string>(*fields[f])});
  }
  if (stored) {
    const records::Status after = StatusAfter(*stored, fields);
    const auto b = records::StatusFields(*stored), a = records::StatusFields(after);
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].second != b[i].second || (!existing && i == 0 && fields[kStatus] && !fields[kStatus]->empty()))
        row.changes.push_back({a[i].first, b[i].second.empty() || !existing ? std::nullopt : std::optional(b[i].second),
                               a[i].second.empty() ? std::nullopt : std::optional(a[i].second)});
    // status is set only when some status field differs, so WritePlan writes statuses just for
    // those rows.
    if (!(after == *stored)) row.status = std::make_shared<const records::Status>(after);
  }
  if (existing) {
    row.rowid = existing->rowid;
    row.before = existing->values;
  }
  // A new record is kNew even when no changes are listed.
  row.outcome = !existing ? Outcome::kNew : row.changes.empty() ? Outcome::kUnchanged : Outcome::kChanged;
}

}  // namespace

Plan MakePlan(sqlite3* db, const Sheet& sheet) {
  Plan plan;
  const std::vector<int> columns = MatchColumns(sheet.headers, &plan.unknown_columns);
  // columns[kNumber] is never negative here, since MatchColumns throws otherwise.
  const Numbers numbers = SortedNumbers(sheet, columns[kNumber]);
  std::vector<std::size_t> known_at;
  const ByNumber bz = ReadBz(db, numbers, plan.bz_columns, known_at);
  if (known_at[kNumber] >= plan.bz_columns.size()) throw Refused("数据库的 BZ 表没有“标准号”列，不能导入。");
  // Statuses are read only when the file has any column from 状态 on.
  const bool with_status = std::any_of(columns.begin() + kStatus, columns.end(), [](int c) { return c >= 0; });
  const std::map<std::string, records::Status> statuses =
      with_status ? records::ReadStatuses(db) : std::map<std::string, records::Status>{};
  const std::vector<std::size_t> other = OtherLines(numbers, sheet);
  plan.rows.reserve(sheet.rows.size());
  for (std::size_t i = 0; i < sheet.rows.size(); ++i) {
    RowPlan row;
    row.line = sheet.rows[i].line;
    const Fields fields(sheet.rows[i], columns);
    row.number = fields[kNumber].value_or("");
    row.reason = CheckFields(fields);
    // A duplicate refuses every row that shares the 标准号, the first one too.
    if (row.reason.empty() && other[i]) row.reason = fmt::format("文件中重复：与第 {} 行的标准号相同", other[i]);
    const auto found = bz.find(row.number);
    if (row.reason.empty() && found != bz.end() && found->second.size() > 1)
      row.reason = fmt::format("标准清单中已有 {} 条标准号为“{}”的记录，无法确定修改哪一条，请先在资料编辑中处理",
                               found->second.size(), row.number);
    if (row.reason.empty()) {
      std::optional<records::Status> stored;
      if (with_status) {
        const auto s = statuses.find(row.number);
        // A 标准号 with no stored status starts from a default Status carrying that number.
        stored = s != statuses.end() ? s->second : records::Status{};
        stored->number = row.number;
      }
      // found->second holds a single row here, since several were refused above.
      Compare(row, fields, found == bz.end() ? nullptr : &found->second.front(), known_at, stored);
    }
    // Each row increments exactly one of the four counts, so together they equal rows.size().
    std::size_t& count = row.reason.empty() ? (row.outcome == Outcome::kNew       ? plan.added
                                                : row.outcome == Outcome::kChanged ? plan.changed
                                                                                   : plan.unchanged)
                                            : plan.refused;
    ++count;
    plan.rows.push_back(std::move(row));
  }
  return plan;
}

namespace {

std::optional<std::size_t> IndexOf(const std::vector<std::string>& columns, const std::string& name) {
  const auto at = std::find(columns.begin(), columns.end(), name);
  if (at == columns.end()) return std::nullopt;
  return static_cast<std::size_t>(at - columns.begin());
}

// New rows, written to BZ and history kAtOnce to a statement (far cheaper
// a row than one each), in the plan's order; the rest one by one.
class NewRows {
 public:
  static constexpr std::size_t kAtOnce = 100;  // as many as a statement of history lines holds

  NewRows(sqlite3* db, const std::vector<std::string>& columns)
      : db_(db), columns_(columns), one_(db, Insert(1)), many_(db, Insert(kAtOnce)),
        records_(kAtOnce, std::vector<std::optional<std::string>>(columns.size())) {
    // at_ gives each BZ field's index among the BZ columns, or nothing when BZ lacks it.
    for (std::size_t f = 0; f < kBzFields; ++f) at_[f] = IndexOf(columns, KnownColumns()[f]);
  }

  void Add(const RowPlan& row, const records::Actor& actor) {
    rows_.push_back(&row);
    if (rows_.size() == kAtOnce) Flush(actor);
  }

  void Flush(const records::Actor& actor) {
    if (rows_.empty()) return;
    // Only a full batch uses the kAtOnce statement; a shorter tail runs the one-row statement once
    // per row.
    if (rows_.size() == kAtOnce) {
      Write(many_, 0, kAtOnce);
    } else {
      for (std::size_t i = 0; i < rows_.size(); ++i) Write(one_, i, 1);
    }
    // The records as BZ now holds them, for their history lines.
    for (std::size_t i = 0; i < rows_.size(); ++i)
      for (std::size_t f = 0; f < kBzFields; ++f)
        if (at_[f]) records_[i][*at_[f]] = rows_[i]->values[f];
    // Only the first rows_.size() record slots are passed. Columns other than the four are never
    // assigned and keep their constructed empty value.
    records::RecordInsertions(db_, columns_, std::span(records_).first(rows_.size()), actor);
    // The RowPlan pointers refer into the plan, which must outlive every flush.
    rows_.clear();
  }

 private:
  static std::string Insert(std::size_t rows) {
    std::string sql = "INSERT INTO BZ (标准号, 标准名称, 使用部门, 文件名称) VALUES ";
    // E.g. Insert(2) gives VALUES (?, ?, ?, ?), (?, ?, ?, ?).
    for (std::size_t i = 0; i < rows; ++i) sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
    return sql;
  }

  void Write(data::Statement& insert, std::size_t from, std::size_t count) {
    insert.Reset();
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t f = 0; f < kBzFields; ++f)
        insert.BindKept(static_cast<int>(i * kBzFields + f) + 1, rows_[from + i]->values[f]);
    insert.Execute();
  }

  sqlite3* db_;
  // Held by reference, so the plan's column list must outlive this object.
  const std::vector<std::string>& columns_;
  data::Statement one_, many_;
  std::vector<const RowPlan*> rows_;
  std::vector<std::vector<std::optional<std::string>>> records_;
  std::array<std::optional<std::size_t>, kBzFields> at_;
};

// Sets only the fields that change, so that what another program keeps in
// a column the file leaves alone stays as it is.
void UpdateRow(sqlite3* db, const std::vector<std::string>& columns, const RowPlan& row, const records::Actor& actor) {
  std::vector<std::optional<std::string>> after = row.before;
  std::string sets;
  std::vector<std::string> values;
  for (std::size_t f = 0; f < kBzFields; ++f) {
    const auto at = IndexOf(columns, KnownColumns()[f]);
    // A field that BZ lacks, or whose value is unchanged, stays out of the SET list.
    if (!at || row.before[*at].value_or("") == row.values[f]) continue;
    sets += (sets.empty() ? "" : ", ") + KnownColumns()[f] + " = ?";
    values.push_back(row.values[f]);
    after[*at] = row.values[f];
  }
  if (sets.empty()) return;  // the status alone changes
  data::Statement update(db, "UPDATE BZ SET " + sets + " WHERE rowid = ?");
  for (std::size_t i = 0; i < values.size(); ++i) update.Bind(static_cast<int>(i) + 1, values[i]);
  update.BindInt64(static_cast<int>(values.size()) + 1, row.rowid);
  // A count other than one means the rowid is gone; the throw then ends the whole write before the
  // savepoint is released.
  if (update.Execute() != 1) throw data::Error("标准号“" + row.number + "”的记录已不在标准清单中，导入未写入任何记录。");
  // History gets the full row before and after, differing only in the fields set.
  records::RecordWrittenChange({data::ukModify, columns, &row.before, &after, db}, actor);
}

}  // namespace

std::size_t WritePlan(sqlite3* db, const Plan& plan, const records::Actor& actor) {
  // all.Release below is reached only after every write has succeeded.
  data::Savepoint all(db);
  NewRows added(db, plan.bz_columns);
  std::size_t written = 0;
  for (const auto& row : plan.rows) {
    if (row.outcome != Outcome::kNew && row.outcome != Outcome::kChanged) continue;
    ++written;
    if (row.outcome == Outcome::kNew) added.Add(row, actor);
    // Anything else written keeps the file's order, after the rows before it.
    if (row.outcome == Outcome::kNew && !row.status) continue;
    added.Flush(actor);
    if (row.outcome == Outcome::kChanged) UpdateRow(db, plan.bz_columns, row, actor);
    if (row.status) records::WriteStatus(db, *row.status, actor);
  }
  added.Flush(actor);
  all.Release();
  // Counts every kNew and kChanged row.
  return written;
}

Confirmed ConfirmPlan(sqlite3* db, const Sheet& sheet, const Plan& previewed, const records::Actor& actor) {
  Plan now = MakePlan(db, sheet);
  // A plan that differs from the preview writes nothing and comes back as changed_since.
  if (now.Fingerprint() != previewed.Fingerprint()) return {0, std::move(now)};
  return {WritePlan(db, now, actor), std::nullopt};
}

Plan PreviewOn(data::TFDConnection& connection, const Sheet& sheet) {
  std::lock_guard guard(connection.lock());
  connection.EnsureConnectedLocked();
  records::ConnectionScope scope(&connection);
  Plan plan = MakePlan(connection.handle(), sheet);
  // The data version lets ConfirmOn skip replanning when nothing has changed in between.
  plan.version = connection.DataVersionLocked();
  return plan;
}

Confirmed ConfirmOn(data::TFDConnection& connection, const Sheet& sheet, const Plan& previewed,
                    const records::Actor& actor) {
  std::lock_guard guard(connection.lock());
  connection.EnsureConnectedLocked();
  records::ConnectionScope scope(&connection);
  // With an unchanged version, the previewed plan is written as it is, without reading the sheet
  // again.
  if (previewed.version && *previewed.version == connection.DataVersionLocked())
    return {WritePlan(connection.handle(), previewed, actor), std::nullopt};
  Confirmed confirmed = ConfirmPlan(connection.handle(), sheet, previewed, actor);
  // The fresh plan gets the current version, so a following confirm can take the direct path.
  if (confirmed.changed_since) confirmed.changed_since->version = connection.DataVersionLocked();
  return confirmed;
}

}  // namespace imports

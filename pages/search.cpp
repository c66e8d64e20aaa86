#include "pages/search.h"

#include <map>
#include <mutex>
#include <vector>

#include "util/ascii.h"
#include "web/escape.h"

namespace {

constexpr std::string_view kGridScriptTail =
    "    var w = $(\"#{%htmlname%}\").parent().width();"
    "        $(document).ready(function () {"
    "            $(\"#{%htmlname%}\").jqGrid({"
    "                datatype: \"local\","
    "\t\tdata: mydata,"
    "                height: \"auto\","
    "                colModel: ["
    "                    { label: '序号', name: 'no', width: 20, key:true },"
    "                    { label: '标准号', name: '标准号', width: 80 },"
    "                    { label: '标准名称', name: '标准名称', width: 90 },"
    "                    { label: '文件名称', name: '文件名称', width: 100 }"
    "                ],"
    "                viewrecords: true,"
    "                width: w,"
    "\t\tresponsive: true,"
    "\t\tstyleUI: 'Bootstrap',"
    "                caption: \"Norvaly结果\""
    "            });"
    "        });";

// The standards list as last read, for answering searches without holding
// the shared connection: rows in the engine's order, with the two searched
// columns also in ASCII lower case, since LIKE folds only those letters.
struct Snapshot {
  struct Row {
    std::string number, name, file;
    std::string number_folded, name_folded;
    bool number_null = false, name_null = false;
  };
  data::TFDConnection::DataVersion version;
  std::vector<Row> rows;
  std::shared_ptr<const std::string> full_list;
  bool mirrored = true;  // false: the table lacks a column, the statement must run

  mutable SharedResults results;
};

std::mutex snapshot_mutex;
std::shared_ptr<const Snapshot> snapshot;

std::string ScriptStart(std::size_t reserve) {
  std::string script;
  script.reserve(reserve);
  script += "var mydata = [";
  return script;
}

void EndScript(std::string& script) {
  script += " ];";
  script += kGridScriptTail;
}

// Reads the whole table once per change of the data. Caller holds the
// connection's lock, so the version read belongs to the rows read.
std::shared_ptr<const Snapshot> ReadSnapshotLocked(data::TFDConnection& connection, const std::string& connection_name,
                                                   const std::string& query_name) {
  const auto version = connection.DataVersionLocked();
  {
    std::lock_guard guard(snapshot_mutex);
    if (snapshot && snapshot->version == version) return snapshot;
  }
  auto fresh = std::make_shared<Snapshot>();
  fresh->version = version;
  data::TFDQuery all(query_name);
  all.ConnectionName = connection_name;
  all.SQL.Add("select * from bz");
  all.SQL.Add("");
  all.Open();
  if (!all.Eof()) {
    try {
      data::TField& number = all.FieldByName("标准号");
      data::TField& name = all.FieldByName("标准名称");
      data::TField& file = all.FieldByName("文件名称");
      while (!all.Eof()) {
        Snapshot::Row row;
        row.number = number.AsString();
        row.name = name.AsString();
        row.file = file.AsString();
        row.number_null = number.IsNull();
        row.name_null = name.IsNull();
        row.number_folded = util::ToLowerAscii(row.number);
        row.name_folded = util::ToLowerAscii(row.name);
        fresh->rows.push_back(std::move(row));
        all.Next();
      }
    } catch (const data::Error&) {
      fresh->mirrored = false;  // a missing column fails only where a row is read
    }
  }
  all.Close();
  if (fresh->mirrored) {
    std::size_t size = 64 + kGridScriptTail.size();
    for (const auto& r : fresh->rows) size += 64 + r.number.size() + r.name.size() + r.file.size();
    std::string script = ScriptStart(size);
    long long i = 0;
    for (const auto& r : fresh->rows) AppendRowObject(script, ++i, r.number, r.name, r.file);
    EndScript(script);
    fresh->full_list = std::make_shared<const std::string>(std::move(script));
  }
  std::lock_guard guard(snapshot_mutex);
  snapshot = fresh;
  return fresh;
}

// LIKE '%keyword%' with the keyword taken literally, letters A to Z in
// either case: a substring of the lower-cased value.
bool Contains(const std::string& folded_value, const std::string& folded_keyword) {
  return folded_value.find(folded_keyword) != std::string::npos;
}

std::shared_ptr<const std::string> ScanWithStatement(data::TFDQuery& query) {
  query.Open();
  std::string script = ScriptStart(4096);
  long long i = 0;
  while (!query.Eof()) {
    const std::string& number = query.FieldByName("标准号").AsString();
    const std::string& name = query.FieldByName("标准名称").AsString();
    const std::string& file = query.FieldByName("文件名称").AsString();
    AppendRowObject(script, i + 1, number, name, file);
    ++i;
    query.Next();
  }
  EndScript(script);
  return std::make_shared<const std::string>(std::move(script));
}

}  // namespace

std::string_view GridScriptTail() { return kGridScriptTail; }

std::string SearchPattern(std::string_view keyword) {
  std::string pattern = "%";
  for (char c : keyword) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

std::string SearchFilterLine(const std::string& a, const std::string& b) {
  std::string number_term = a.empty() ? "" : "(标准号 Like :a ESCAPE '\\')";
  std::string name_term = b.empty() ? "" : " and (标准名称 Like :b ESCAPE '\\')";
  std::string w = number_term + name_term;
  if (w.compare(0, 4, " and") == 0) w.erase(0, 4);
  if (!w.empty()) w = " where " + w;
  return w;
}

void PrepareSearch(data::TFDQuery& query, const std::string& a, const std::string& b) {
  query.Close();
  query.SQL.Clear();
  query.SQL.Add("select * from bz");
  query.SQL.Add(SearchFilterLine(a, b));
  query.ClearParams();
  if (!a.empty()) query.SetParam("a", SearchPattern(a));
  if (!b.empty()) query.SetParam("b", SearchPattern(b));
}

void AppendRowObject(std::string& out, long long number, std::string_view standard_number,
                     std::string_view standard_name, std::string_view file_name) {
  out += "{no:\"";
  out += std::to_string(number);
  out += "\",标准号:";
  web::AppendScriptString(out, standard_number);
  out += ",标准名称:";
  web::AppendScriptString(out, standard_name);
  out += ",文件名称:";
  web::AppendScriptString(out, file_name);
  out += "},";
}

std::shared_ptr<const std::string> RunSearch(data::TFDQuery& query, const std::string& number_keyword,
                                             const std::string& name_keyword) {
  data::TFDConnection& connection = data::FindConnection(query.ConnectionName);
  std::shared_ptr<const Snapshot> rows;
  {
    std::lock_guard guard(connection.lock());
    connection.EnsureConnectedLocked();
    rows = ReadSnapshotLocked(connection, query.ConnectionName, query.Name);
    // A table the snapshot cannot mirror runs the statement as it stands.
    if (!rows->mirrored) return ScanWithStatement(query);
  }
  if (number_keyword.empty() && name_keyword.empty()) return rows->full_list;

  const KeywordPair key(number_keyword, name_keyword);
  if (auto shared = rows->results.Find(key)) return shared;
  // Matched without the connection, so searches of many sessions run at once.
  const std::string a = util::ToLowerAscii(number_keyword), b = util::ToLowerAscii(name_keyword);
  std::string script = ScriptStart(4096);
  long long i = 0;
  for (const auto& r : rows->rows) {
    if (!a.empty() && (r.number_null || !Contains(r.number_folded, a))) continue;
    if (!b.empty() && (r.name_null || !Contains(r.name_folded, b))) continue;
    AppendRowObject(script, ++i, r.number, r.name, r.file);
  }
  EndScript(script);
  auto result = std::make_shared<const std::string>(std::move(script));
  rows->results.Keep(key, result);
  return result;
}

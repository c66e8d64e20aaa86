/*
 * Builds the query page's grid script: a JavaScript array named mydata with one object per row,
 * followed by the fixed jqGrid setup. RunSearch answers from the current StandardsSnapshot, taken
 * under the connection's lock. When both keywords are empty it returns the snapshot's shared full
 * list. Any other pair is matched against the snapshot outside the lock, and the built script is
 * kept in the snapshot's results under that pair. A table the snapshot cannot mirror runs the
 * statement that PrepareSearch set up instead.
 */
#include "pages/search.h"

#include <vector>

#include "web/escape.h"

namespace {

// Follows the mydata array and sizes the grid to its element's parent. The colModel names must
// match the keys that AppendRowObject writes.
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

std::string FullListScript(const std::vector<StandardsSnapshot::Row>& rows) {
  // Reserves about what the rows need so the full list is built without repeated reallocation.
  std::size_t size = 64 + kGridScriptTail.size();
  for (const auto& r : rows) size += 64 + r.number.size() + r.name.size() + r.file.size();
  std::string script = ScriptStart(size);
  // Row numbers start at 1, as in ScanWithStatement and RunSearch.
  long long i = 0;
  for (const auto& r : rows) AppendRowObject(script, ++i, r.number, r.name, r.file);
  EndScript(script);
  return script;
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

// Escapes each wildcard and the escape character, then wraps: 50%_a becomes %50\%\_a%, which with
// ESCAPE '\' matches only the literal substring.
std::string SearchPattern(std::string_view keyword) {
  std::string pattern = "%";
  for (char c : keyword) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// Each term is present only for a non-empty keyword. With only b set, the text starts as " and
// (…)", the leading " and" is cut, and " where  (标准名称 Like :b …)" remains. With neither keyword
// set the line is empty and every row is selected.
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
  // Old values are cleared so a keyword left empty this time is not bound from the previous
  // search.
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
  // Every object ends with a comma, so the array closes with a trailing comma before " ];", which
  // JavaScript accepts.
  out += "},";
}

std::shared_ptr<const StandardsSnapshot> CurrentSnapshot(const std::string& connection_name,
                                                         const std::string& query_name) {
  data::TFDConnection& connection = data::FindConnection(connection_name);
  // The lock is held while the connection is opened and the snapshot is checked or read anew.
  std::lock_guard guard(connection.lock());
  connection.EnsureConnectedLocked();
  return StandardsSnapshot::CurrentLocked(connection, connection_name, query_name, FullListScript);
}

std::shared_ptr<const std::string> RunSearch(data::TFDQuery& query, const std::string& number_keyword,
                                             const std::string& name_keyword) {
  data::TFDConnection& connection = data::FindConnection(query.ConnectionName);
  std::shared_ptr<const StandardsSnapshot> snapshot;
  {
    std::lock_guard guard(connection.lock());
    connection.EnsureConnectedLocked();
    snapshot = StandardsSnapshot::CurrentLocked(connection, query.ConnectionName, query.Name, FullListScript);
    // A table the snapshot cannot mirror runs the statement as it stands.
    if (!snapshot->mirrored()) return ScanWithStatement(query);
  }
  // The full list is the same shared script for every caller.
  if (number_keyword.empty() && name_keyword.empty()) return snapshot->full_list();

  const KeywordPair key(number_keyword, name_keyword);
  // A keyword pair already built for this snapshot is answered from its results.
  if (auto shared = snapshot->results().Find(key)) return shared;
  // Matched without the connection, so searches of many sessions run at once.
  std::string script = ScriptStart(4096);
  long long i = 0;
  for (const auto* r : snapshot->Matches(number_keyword, name_keyword))
    AppendRowObject(script, ++i, r->number, r->name, r->file);
  EndScript(script);
  auto result = std::make_shared<const std::string>(std::move(script));
  snapshot->results().Keep(key, result);
  return result;
}

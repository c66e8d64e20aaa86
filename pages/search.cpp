#include "pages/search.h"

#include <mutex>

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

struct FullListCache {
  std::mutex mutex;
  bool valid = false;
  data::TFDConnection::DataVersion version;
  std::shared_ptr<const std::string> script;
};

FullListCache& Cache() {
  static FullListCache cache;
  return cache;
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

std::shared_ptr<const std::string> RunSearch(data::TFDQuery& query, bool full_list) {
  data::TFDConnection& connection = data::FindConnection(query.ConnectionName);
  // Held for the whole search, so the version read matches the rows read.
  std::lock_guard guard(connection.lock());
  data::TFDConnection::DataVersion version;
  FullListCache& cache = Cache();
  if (full_list) {
    version = connection.DataVersionLocked();
    std::lock_guard cache_guard(cache.mutex);
    if (cache.valid && cache.version == version) return cache.script;
  }

  query.Open();
  auto script = std::make_shared<std::string>("var mydata = [");
  if (full_list) {
    std::lock_guard cache_guard(cache.mutex);
    if (cache.script) script->reserve(cache.script->size() + 4096);
  }
  long long i = 0;
  while (!query.Eof()) {
    const std::string& number = query.FieldByName("标准号").AsString();
    const std::string& name = query.FieldByName("标准名称").AsString();
    const std::string& file = query.FieldByName("文件名称").AsString();
    AppendRowObject(*script, i + 1, number, name, file);
    ++i;
    query.Next();
  }
  *script += " ];";
  *script += kGridScriptTail;
  std::shared_ptr<const std::string> result = std::move(script);
  if (full_list) {
    std::lock_guard cache_guard(cache.mutex);
    cache.valid = true;
    cache.version = version;
    cache.script = result;
  }
  return result;
}

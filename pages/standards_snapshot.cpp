#include "pages/standards_snapshot.h"

#include "data/query.h"
#include "util/ascii.h"

namespace {

std::mutex current_mutex;
std::shared_ptr<const StandardsSnapshot> current;

// LIKE '%keyword%' with the keyword taken literally, letters A to Z in
// either case: a substring of the lower-cased value.
bool Contains(const std::string& folded_value, const std::string& folded_keyword) {
  return folded_value.find(folded_keyword) != std::string::npos;
}

}  // namespace

std::shared_ptr<const StandardsSnapshot> StandardsSnapshot::CurrentLocked(data::TFDConnection& connection,
                                                                          const std::string& connection_name,
                                                                          const std::string& query_name,
                                                                          const ListScript& full_list_script) {
  const auto version = connection.DataVersionLocked();
  {
    std::lock_guard guard(current_mutex);
    if (current && current->version_ == version) return current;
  }
  auto fresh = std::make_shared<StandardsSnapshot>();
  fresh->version_ = version;
  fresh->Read(connection_name, query_name);
  if (fresh->mirrored_) fresh->full_list_ = std::make_shared<const std::string>(full_list_script(fresh->rows_));
  std::lock_guard guard(current_mutex);
  current = fresh;
  return fresh;
}

// The same table and order as the search statement, without its filter.
void StandardsSnapshot::Read(const std::string& connection_name, const std::string& query_name) {
  data::TFDQuery all(query_name);
  all.ConnectionName = connection_name;
  all.SQL.Add("select * from bz");
  all.SQL.Add("");
  all.Open();
  if (all.Eof()) return;
  try {
    data::TField& number = all.FieldByName("标准号");
    data::TField& name = all.FieldByName("标准名称");
    data::TField& file = all.FieldByName("文件名称");
    for (; !all.Eof(); all.Next()) {
      Row row;
      row.number = number.AsString();
      row.name = name.AsString();
      row.file = file.AsString();
      row.number_null = number.IsNull();
      row.name_null = name.IsNull();
      row.number_folded = util::ToLowerAscii(row.number);
      row.name_folded = util::ToLowerAscii(row.name);
      rows_.push_back(std::move(row));
    }
  } catch (const data::Error&) {
    mirrored_ = false;  // a missing column fails only where a row is read
  }
}

std::vector<const StandardsSnapshot::Row*> StandardsSnapshot::Matches(const std::string& number_keyword,
                                                                      const std::string& name_keyword) const {
  const std::string a = util::ToLowerAscii(number_keyword), b = util::ToLowerAscii(name_keyword);
  std::vector<const Row*> matches;
  for (const auto& r : rows_) {
    if (!a.empty() && (r.number_null || !Contains(r.number_folded, a))) continue;
    if (!b.empty() && (r.name_null || !Contains(r.name_folded, b))) continue;
    matches.push_back(&r);
  }
  return matches;
}

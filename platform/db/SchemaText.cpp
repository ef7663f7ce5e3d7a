#include "platform/db/internal/SchemaText.h"

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm::db_detail {

namespace {

std::string ColumnList(const std::vector<std::string>& columns) {
  std::string out;
  for (const std::string& c : columns) out += (out.empty() ? "" : ", ") + QuoteIdentifier(c);
  return out;
}

bool IsText(TFieldType type) {
  return type == TFieldType::ftString || type == TFieldType::ftWideString || type == TFieldType::ftFixedChar;
}

std::string ColumnType(const TDBColumnDef& c, const TDdlDialect& d) {
  const std::string_view type = d.Types[static_cast<std::size_t>(c.DataType)];
  if (type.empty())
    throw EDatabaseError("Column " + c.Name + ": " + std::string(d.Store) + " has no column type for " +
                         FieldTypeName(c.DataType));
  if (IsText(c.DataType) && c.Size > 0) return std::string(type) + "(" + std::to_string(c.Size) + ")";
  return std::string(type);
}

}  // namespace

int DeclaredSize(std::string_view type) {
  const auto open = type.find('(');
  if (open == std::string_view::npos) return 0;
  int n = 0;
  for (std::size_t i = open + 1; i < type.size() && type[i] >= '0' && type[i] <= '9'; ++i) {
    n = n * 10 + (type[i] - '0');
    if (n > 1000000000) return 0;
  }
  return n;
}

std::string Literal(const TVariant& v) {
  if (v.Type() == TVarType::Integer) return std::to_string(v.AsInteger());
  if (v.Type() != TVarType::String) throw EDatabaseError("A column default must be text or an integer");
  std::string out = "'";
  for (char ch : v.AsString()) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

std::string CreateTableText(const TDBTableDef& t, const TDdlDialect& d) {
  bool generatedKey = false;
  for (const TDBColumnDef& c : t.Columns) generatedKey = generatedKey || c.Generated;
  std::string body;
  if (t.ForDataSets && !generatedKey && !d.RowidColumn.empty()) body += "\n  " + std::string(d.RowidColumn);
  for (const TDBColumnDef& c : t.Columns) {
    body += (body.empty() ? "\n  " : ",\n  ") + QuoteIdentifier(c.Name) + " ";
    if (c.Generated) {
      body += d.GeneratedKey;
      continue;
    }
    body += ColumnType(c, d);
    if (c.Required) body += " NOT NULL";
    if (!c.Default.IsNull()) body += " DEFAULT " + Literal(c.Default);
  }
  if (!generatedKey && !t.PrimaryKey.empty()) body += ",\n  PRIMARY KEY (" + ColumnList(t.PrimaryKey) + ")";
  for (const TDBCheckDef& check : t.Checks)
    body += ",\n  CONSTRAINT " + QuoteIdentifier(check.Name) + " CHECK (" + check.Expression + ")";
  return "CREATE TABLE IF NOT EXISTS " + QuoteIdentifier(t.Name) + " (" + body + "\n);\n";
}

std::string CreateIndexesText(const TDBTableDef& t) {
  std::string out;
  for (const TDBIndexDef& index : t.Indexes)
    out += "CREATE INDEX IF NOT EXISTS " + QuoteIdentifier(index.Name) + " ON " + QuoteIdentifier(t.Name) + " (" +
           ColumnList(index.Columns) + ");\n";
  return out;
}

}  // namespace quelm::db_detail

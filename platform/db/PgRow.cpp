#include "platform/db/PgRow.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quelm::pg {

TVariant ReadValue(std::string_view s, TFieldType type) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint: {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && p == last) return TVariant(v);
      return TVariant(s);
    }
    case TFieldType::ftBoolean:
      if (s == "t") return TVariant(true);
      if (s == "f") return TVariant(false);
      return TVariant(s);
    case TFieldType::ftFloat: {
      double v = 0;
      auto [p, ec] = std::from_chars(first, last, v);
      if (ec == std::errc() && p == last) return TVariant(v);
      return TVariant(s);
    }
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
      try {
        return TVariant(ISOToDateTime(s));
      } catch (const EConvertError&) {
        return TVariant(s);  // infinity, a time zone, a year the type cannot hold
      }
    default: return TVariant(s);
  }
}

std::optional<std::string> ParamText(const TVariant& v, TFieldType t) {
  switch (v.Type()) {
    case TVarType::Null: return std::nullopt;
    case TVarType::String: return v.AsString();
    case TVarType::Integer: return std::to_string(v.AsInteger());
    case TVarType::Boolean: return std::string(v.AsBoolean() ? "true" : "false");
    case TVarType::Float: {
      const double d = v.AsFloat();
      if (std::isnan(d)) return std::string("NaN");
      if (std::isinf(d)) return std::string(d > 0 ? "Infinity" : "-Infinity");
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return std::string(buf);
    }
    case TVarType::DateTime:
      if (t == TFieldType::ftDate) return DateToISO(v.AsDateTime());
      if (t == TFieldType::ftTime) return TimeToISO(v.AsDateTime());
      return DateTimeToISO(v.AsDateTime());
    case TVarType::Array: throw EDatabaseError("An array cannot be stored in a column");
  }
  return std::nullopt;
}

TRowHead DecodeRow(std::span<const TCell> cells, bool hasRowid, const std::vector<TFieldDef>& defs,
                   std::int64_t keyWithoutRowid, TRowBuffer& rows) {
  const std::size_t first = hasRowid ? 2 : 1;
  if (cells.size() != first + defs.size())
    throw EDatabaseError("The server sent a row of " + std::to_string(cells.size()) + " values for " +
                         std::to_string(first + defs.size()));
  TRowHead head;
  head.Ctid = cells[0].value_or(std::string_view());
  head.Key = keyWithoutRowid;
  if (hasRowid) {
    const std::string_view k = cells[1].value_or(std::string_view());
    head.Key = 0;
    std::from_chars(k.data(), k.data() + k.size(), head.Key);
  }
  rows.BeginRow(head.Key);
  for (std::size_t f = 0; f < defs.size(); ++f) {
    const TCell& cell = cells[first + f];
    if (!cell) {
      rows.AddNull();
      continue;
    }
    switch (defs[f].DataType) {
      case TFieldType::ftString:
      case TFieldType::ftWideString:
      case TFieldType::ftFixedChar:
      case TFieldType::ftMemo:
      case TFieldType::ftUnknown: rows.AddText(*cell); break;
      default: rows.AddValue(ReadValue(*cell, defs[f].DataType)); break;
    }
  }
  return head;
}

}  // namespace quelm::pg

#include "platform/db/internal/PgRow.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quelm::pg {

namespace {

// A whole number written the one way the server writes it (no sign but a
// minus, no leading zeros); none for any other text.
std::optional<std::int64_t> WholeNumber(std::string_view s) {
  const std::string_view digits = !s.empty() && s[0] == '-' ? s.substr(1) : s;
  if (digits.empty() || (digits[0] == '0' && s.size() > 1)) return std::nullopt;  // "007", "-0"
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal number reduced to its value: sign, significant digits and the
// power of ten of the last one, so that "2.50", "2.5" and "25e-1" compare
// equal. None unless `s` is "-"? digits ["." digits] [e [+-] digits].
struct TDecimal {
  bool Negative = false;
  std::string Digits;  // no leading or trailing zeros; empty for zero
  long long Exponent = 0;
  friend bool operator==(const TDecimal&, const TDecimal&) = default;
};

std::optional<TDecimal> Decimal(std::string_view s) {
  TDecimal d;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.Negative = true;
    ++i;
  }
  auto isDigit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  std::size_t whole = 0, fraction = 0;
  for (; isDigit(i); ++i, ++whole) d.Digits += s[i];
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; isDigit(i); ++i, ++fraction) d.Digits += s[i];
    if (fraction == 0) return std::nullopt;
  }
  if (whole == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (!isDigit(i)) return std::nullopt;
    for (; isDigit(i); ++i) {
      if (d.Exponent > 100000) return std::nullopt;  // far past any double
      d.Exponent = d.Exponent * 10 + (s[i] - '0');
    }
    if (negative) d.Exponent = -d.Exponent;
  }
  if (i != s.size()) return std::nullopt;
  d.Exponent -= static_cast<long long>(fraction);
  d.Digits.erase(0, d.Digits.find_first_not_of('0'));
  while (!d.Digits.empty() && d.Digits.back() == '0') {
    d.Digits.pop_back();
    ++d.Exponent;
  }
  if (d.Digits.empty()) d = TDecimal{};  // zero, of either sign
  return d;
}

std::string ShortestText(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The double the server's text for a float or numeric means, when a double
// holds it exactly enough to be written back as the same number.
std::optional<double> ExactFloat(std::string_view s) {
  if (s == "NaN") return std::nan("");
  if (s == "Infinity") return HUGE_VAL;
  if (s == "-Infinity") return -HUGE_VAL;
  const std::optional<TDecimal> d = Decimal(s);
  if (!d) return std::nullopt;
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || Decimal(ShortestText(v)) != d) return std::nullopt;
  return v;
}

// ".5", ".25", ".125": the milliseconds of `t`, as the server writes a
// fraction of a second; nothing for a whole second.
std::string Milliseconds(TDateTime t) {
  int h, m, s, ms;
  DecodeTime(t, h, m, s, ms);
  if (ms == 0) return {};
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03d", ms);
  std::string out = buf;
  while (out.back() == '0') out.pop_back();
  return out;
}

}  // namespace

// Every typed value must be one that ParamText writes back as the text the
// server sent; a row written back unedited then stores what it held.
TVariant ReadValue(std::string_view s, TFieldType type) {
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftLargeint:
      if (const auto v = WholeNumber(s)) return TVariant(*v);
      return TVariant(s);
    case TFieldType::ftBoolean:
      if (s == "t") return TVariant(true);
      if (s == "f") return TVariant(false);
      return TVariant(s);
    case TFieldType::ftFloat:
      if (const auto v = ExactFloat(s)) return TVariant(*v);
      return TVariant(s);
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime:
      try {
        TVariant v(ISOToDateTime(s));
        if (ParamText(v, type) == s) return v;
      } catch (const EConvertError&) {
      }
      return TVariant(s);  // infinity, BC, a time zone, microseconds, a year past 9999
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
      // The shortest text that reads back as the same double: a numeric
      // column then stores 0.1, not 0.10000000000000001.
      return ShortestText(d);
    }
    case TVarType::DateTime: {
      const TDateTime d = v.AsDateTime();
      if (t == TFieldType::ftDate) return DateToISO(d);
      if (t == TFieldType::ftTime) return TimeToISO(d) + Milliseconds(d);
      return DateTimeToISO(d) + Milliseconds(d);
    }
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
  if (!cells[0]) throw EDatabaseError("The server sent a row without its version");
  TRowHead head;
  head.Ctid = *cells[0];
  head.Key = keyWithoutRowid;
  if (hasRowid) {
    // Rows are told apart by their rowid: one without a usable rowid would
    // stand for another row, and a write to it would change that row.
    const std::optional<std::int64_t> key = cells[1] ? WholeNumber(*cells[1]) : std::nullopt;
    if (!key) throw EDatabaseError("The server sent a row whose rowid is not a whole number");
    head.Key = *key;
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

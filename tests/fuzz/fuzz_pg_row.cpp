// A row as the PostgreSQL server sends it, decoded into a dataset's typed
// fields, and each typed value turned back into the parameter text a write
// sends. The input is either
//   a row: one line naming the shape, "r" when the table has a rowid (else
//   any other character) and then one letter per field (s w c m u: the text
//   types; h i l: integers; b: boolean; f: float; d t T: date, time,
//   timestamp), then the row's cells separated by \x1f, "\N" for NULL; or
//   "=" and a type letter, then bytes from which a value is made and written
//   as the server writes it, which must read as that typed value.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/SysUtils.h>

#include "platform/db/internal/PgRow.h"
#include "tests/fuzz/FuzzCheck.h"

namespace {

using quelm::TFieldType;
using quelm::TVariant;
using quelm::TVarType;
using quelm::fuzz::Require;

std::optional<TFieldType> TypeOf(char letter) {
  switch (letter) {
    case 's': return TFieldType::ftString;
    case 'w': return TFieldType::ftWideString;
    case 'c': return TFieldType::ftFixedChar;
    case 'm': return TFieldType::ftMemo;
    case 'u': return TFieldType::ftUnknown;
    case 'h': return TFieldType::ftSmallint;
    case 'i': return TFieldType::ftInteger;
    case 'l': return TFieldType::ftLargeint;
    case 'b': return TFieldType::ftBoolean;
    case 'f': return TFieldType::ftFloat;
    case 'd': return TFieldType::ftDate;
    case 't': return TFieldType::ftTime;
    case 'T': return TFieldType::ftDateTime;
    default: return std::nullopt;
  }
}

bool IsText(TFieldType t) {
  return t == TFieldType::ftString || t == TFieldType::ftWideString || t == TFieldType::ftFixedChar ||
         t == TFieldType::ftMemo || t == TFieldType::ftUnknown;
}

bool IsInteger(TFieldType t) {
  return t == TFieldType::ftSmallint || t == TFieldType::ftInteger || t == TFieldType::ftLargeint;
}

bool IsTemporal(TFieldType t) {
  return t == TFieldType::ftDate || t == TFieldType::ftTime || t == TFieldType::ftDateTime;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The reference readings below say what a text the server wrote means,
// independently of the code under test: a value it types must mean the same
// once written back.

// A whole number as the server writes one: "-"? digits, within 64 bits.
std::optional<std::int64_t> RefInteger(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (!AllDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long magnitude = 0;
  for (char c : s) {
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  }
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (magnitude > limit || (negative && magnitude == 0)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// A number as the server writes a float or a numeric, reduced to one
// spelling per value: "NaN", "Infinity", "-Infinity", "0", or a sign, the
// significant digits and the exponent ("-15e-1" for -1.5). None for anything
// else.
std::optional<std::string> RefNumber(std::string_view s) {
  if (s == "NaN" || s == "Infinity" || s == "-Infinity") return std::string(s);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.remove_prefix(1);
  }
  const std::size_t e = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e);
  std::string_view x = e == std::string_view::npos ? std::string_view() : s.substr(e + 1);
  bool negativeExponent = false;
  if (e != std::string_view::npos) {
    if (!x.empty() && (x[0] == '+' || x[0] == '-')) {
      negativeExponent = x[0] == '-';
      x.remove_prefix(1);
    }
    if (!AllDigits(x)) return std::nullopt;
    x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  if (!AllDigits(whole) || (dot != std::string_view::npos && !AllDigits(fraction))) return std::nullopt;
  std::string digits = std::string(whole) + std::string(fraction);
  const std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return std::string("0");  // zero, whatever its exponent
  if (x.size() > 6) return std::nullopt;                   // far past any double
  long long exponent = 0;
  for (char c : x) exponent = exponent * 10 + (c - '0');
  if (negativeExponent) exponent = -exponent;
  exponent -= static_cast<long long>(fraction.size());
  digits.erase(0, lead);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return sign + digits + "e" + std::to_string(exponent);
}

// A date, time or timestamp as the server writes one for `type` (ISO, no
// time zone), as its parts; the fraction of a second without trailing zeros.
struct TRefTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  std::string Fraction;
  friend bool operator==(const TRefTime&, const TRefTime&) = default;
};

bool DaysOk(int y, int m, int d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 0 || m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::optional<TRefTime> RefTime(std::string_view s, TFieldType type) {
  TRefTime t;
  if (type != TFieldType::ftTime) {
    if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !AllDigits(s.substr(0, 4)) || !AllDigits(s.substr(5, 2)) ||
        !AllDigits(s.substr(8, 2)))
      return std::nullopt;
    t.Year = Num(s.substr(0, 4));
    t.Month = Num(s.substr(5, 2));
    t.Day = Num(s.substr(8, 2));
    if (!DaysOk(t.Year, t.Month, t.Day)) return std::nullopt;
    s.remove_prefix(10);
    if (type == TFieldType::ftDate) return s.empty() ? std::optional(t) : std::nullopt;
    if (s.empty() || s[0] != ' ') return std::nullopt;
    s.remove_prefix(1);
  }
  if (s.size() < 8 || s[2] != ':' || s[5] != ':' || !AllDigits(s.substr(0, 2)) || !AllDigits(s.substr(3, 2)) ||
      !AllDigits(s.substr(6, 2)))
    return std::nullopt;
  t.Hour = Num(s.substr(0, 2));
  t.Minute = Num(s.substr(3, 2));
  t.Second = Num(s.substr(6, 2));
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59) return std::nullopt;
  s.remove_prefix(8);
  if (!s.empty()) {
    if (s[0] != '.' || !AllDigits(s.substr(1))) return std::nullopt;
    t.Fraction = std::string(s.substr(1));
    while (!t.Fraction.empty() && t.Fraction.back() == '0') t.Fraction.pop_back();
  }
  return t;
}

bool SameValue(const TVariant& a, const TVariant& b) {
  if (a.Type() == TVarType::Float && b.Type() == TVarType::Float && std::isnan(a.AsFloat()))
    return std::isnan(b.AsFloat());
  if (a.Type() == TVarType::Float && b.Type() == TVarType::Float)
    return a.AsFloat() == b.AsFloat() && std::signbit(a.AsFloat()) == std::signbit(b.AsFloat());
  return a == b;
}

// A value read from `cell` for a field of `type`: either the cell's text,
// byte for byte, or a typed value that a write sends back as the same value.
void CheckValue(const TVariant& v, std::string_view cell, TFieldType type) {
  if (v.Type() == TVarType::String) {
    Require(v.AsString() == cell, "a value kept as text is the server's text, every byte of it");
    return;
  }
  Require(!IsText(type), "a text field holds the server's text");
  const std::optional<std::string> sent = quelm::pg::ParamText(v, type);
  Require(sent.has_value(), "a value read is written as a value, not NULL");
  if (IsInteger(type)) {
    Require(v.Type() == TVarType::Integer, "an integer field reads a whole number");
    const auto ref = RefInteger(cell);
    Require(ref && *ref == v.AsInteger(), "a whole number is read as the number the server wrote");
    Require(RefInteger(*sent) == ref, "a whole number is written back as the number read");
  } else if (type == TFieldType::ftBoolean) {
    Require(v.Type() == TVarType::Boolean, "a boolean field reads true or false");
    Require(cell == (v.AsBoolean() ? "t" : "f"), "a boolean is read from t or f only");
    Require(*sent == (v.AsBoolean() ? "true" : "false"), "a boolean is written back as the value read");
    return;  // the server writes booleans as t and f, and takes true and false
  } else if (type == TFieldType::ftFloat) {
    Require(v.Type() == TVarType::Float, "a float field reads a float");
    const auto ref = RefNumber(cell);
    Require(ref.has_value(), "a float is read only from a number as the server writes one");
    Require(RefNumber(*sent) == ref, "a float is written back as the very number the server wrote");
  } else if (IsTemporal(type)) {
    Require(v.Type() == TVarType::DateTime, "a date or time field reads a date and time");
    const auto ref = RefTime(cell, type);
    Require(ref.has_value(), "a date or time is read only from one as the server writes it");
    Require(RefTime(*sent, type) == ref, "a date or time is written back as the very one the server wrote");
  }
  Require(SameValue(quelm::pg::ReadValue(*sent, type), v), "the text written back reads as the same value");
}

std::vector<quelm::pg::TCell> SplitCells(std::string_view s) {
  std::vector<quelm::pg::TCell> cells;
  for (;;) {
    const std::size_t sep = s.find('\x1f');
    const std::string_view cell = s.substr(0, sep);
    if (cell == "\\N") cells.emplace_back(std::nullopt);
    else cells.emplace_back(cell);
    if (sep == std::string_view::npos) break;
    s.remove_prefix(sep + 1);
  }
  return cells;
}

void CheckRow(std::string_view input) {
  const std::size_t eol = input.find('\n');
  if (eol == std::string_view::npos || eol == 0) return;
  const bool hasRowid = input[0] == 'r';
  std::vector<quelm::TFieldDef> defs;
  for (char letter : input.substr(1, eol - 1)) {
    const auto type = TypeOf(letter);
    if (!type) return;
    quelm::TFieldDef d;
    d.Name = "F" + std::to_string(defs.size());
    d.DataType = *type;
    defs.push_back(std::move(d));
  }
  const std::vector<quelm::pg::TCell> cells = SplitCells(input.substr(eol + 1));

  // A row already held must come through a refused one untouched.
  quelm::TRowBuffer rows;
  rows.BeginRow(-7);
  rows.AddText("held");
  const std::size_t first = hasRowid ? 2 : 1;
  const bool shapeOk = cells.size() == first + defs.size();
  std::optional<std::int64_t> rowid;
  if (shapeOk && hasRowid && cells[1]) rowid = RefInteger(*cells[1]);
  const bool headOk = shapeOk && cells[0].has_value() && (!hasRowid || rowid.has_value());

  quelm::pg::TRowHead head;
  bool decoded = false;
  try {
    head = quelm::pg::DecodeRow(cells, hasRowid, defs, 42, rows);
    decoded = true;
  } catch (const quelm::EDatabaseError&) {
  }
  std::string_view held;
  Require(rows.Key(0) == -7 && rows.Text(0, 0, held) && held == "held", "a row already held is left as it was");
  if (!decoded) {
    Require(!headOk, "a row of the right shape, version and key is read");
    Require(rows.Count() == 1, "a row that is refused adds nothing");
    return;
  }
  Require(headOk, "a row without one cell per column, a version and a whole-number rowid is refused");
  Require(rows.Count() == 2, "a row read adds one row");
  Require(head.Ctid == *cells[0], "the row version is the server's text");
  Require(head.Key == (hasRowid ? *rowid : 42), "the key is the rowid, or the one given when there is none");
  Require(rows.Key(1) == head.Key, "the row is held under its key");
  for (std::size_t f = 0; f < defs.size(); ++f) {
    const int field = static_cast<int>(f);
    const quelm::pg::TCell& cell = cells[first + f];
    if (!cell) {
      Require(rows.IsNull(1, field), "NULL reads as null");
      continue;
    }
    Require(!rows.IsNull(1, field), "only NULL reads as null");
    const TVariant v = rows.Value(1, field);
    CheckValue(v, *cell, defs[f].DataType);
    Require(SameValue(quelm::pg::ReadValue(*cell, defs[f].DataType), v), "a row holds what its cells read as");
  }
}

// Values as the server writes them must read typed, as those values.
void CheckServerForm(char letter, const std::uint8_t* data, std::size_t size) {
  const auto type = TypeOf(letter);
  if (!type || IsText(*type)) return;
  std::uint8_t b[16] = {};
  std::memcpy(b, data, size < sizeof b ? size : sizeof b);
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | b[i];
  std::string text;
  if (IsInteger(*type)) {
    std::int64_t v = static_cast<std::int64_t>(bits);
    if (*type == TFieldType::ftSmallint) v = static_cast<std::int16_t>(v);
    if (*type == TFieldType::ftInteger) v = static_cast<std::int32_t>(v);
    text = std::to_string(v);
  } else if (*type == TFieldType::ftBoolean) {
    text = (b[0] & 1) != 0 ? "t" : "f";
  } else if (*type == TFieldType::ftFloat) {
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isnan(d)) text = "NaN";
    else if (std::isinf(d)) text = d > 0 ? "Infinity" : "-Infinity";
    else {
      char buf[64];
      const auto r = std::to_chars(buf, buf + sizeof buf, d);
      text.assign(buf, r.ptr);
      // A numeric column writes every digit of its scale: 2.50 in numeric(4,2).
      if (text.find('e') == std::string::npos && b[8] % 4 != 0) {
        if (text.find('.') == std::string::npos) text += '.';
        text.append(b[8] % 4, '0');
      }
    }
  } else {
    const int year = 1 + static_cast<int>((b[0] << 8 | b[1]) % 9999), month = 1 + b[2] % 12;
    int day = 1 + b[3] % 31;
    while (!DaysOk(year, month, day)) --day;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
    std::string date = buf;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", b[4] % 24, b[5] % 60, b[6] % 60);
    std::string time = buf;
    // The server writes as many digits of the fraction as it needs, up to six.
    const int ms = (b[7] << 8 | b[8]) % 1000;
    if (ms != 0) {
      std::snprintf(buf, sizeof buf, ".%03d", ms);
      std::string fraction = buf;
      while (fraction.back() == '0') fraction.pop_back();
      time += fraction;
    }
    text = *type == TFieldType::ftDate ? date : *type == TFieldType::ftTime ? time : date + " " + time;
  }
  const TVariant v = quelm::pg::ReadValue(text, *type);
  Require(v.Type() != TVarType::String, "a value as the server writes it reads typed");
  CheckValue(v, text, *type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quelm::fuzz::AsText(data, size);
  if (size >= 2 && input[0] == '=') CheckServerForm(input[1], data + 2, size - 2);
  else CheckRow(input);
  return 0;
}

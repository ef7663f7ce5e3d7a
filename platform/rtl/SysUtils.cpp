#include <quelm/platform/rtl/SysUtils.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quelm {

std::string LowerCase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = LowerCase(c);
  return r;
}

std::string UpperCase(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

int CompareText(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(LowerCase(a[i])), y = static_cast<unsigned char>(LowerCase(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerCase(a[i]) != LowerCase(b[i])) return false;
  return true;
}

bool StartsText(std::string_view text, std::string_view part) {
  return text.size() >= part.size() && SameText(text.substr(0, part.size()), part);
}

bool ContainsText(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  if (part.size() > text.size()) return false;
  // The first character found first, cheaply; the rest compared only there.
  const char first = LowerCase(part[0]);
  const std::string_view rest = part.substr(1);
  for (std::size_t at = 0, last = text.size() - part.size(); at <= last; ++at)
    if (LowerCase(text[at]) == first && SameText(text.substr(at + 1, rest.size()), rest)) return true;
  return false;
}

bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Most text is ASCII: eight bytes at a time while it lasts.
      for (std::uint64_t word; s.size() - i >= 8; i += 8) {
        std::memcpy(&word, s.data() + i, 8);
        if ((word & 0x8080808080808080u) != 0) break;
      }
      while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in
    // (which rules out overlong forms, surrogates and values past U+10FFFF).
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      n = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (s.size() - i < n) return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return false;
    for (std::size_t k = 2; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

std::string DuplicateKeyMessage(const std::string& fields) {
  return "A record with this " + fields + " already exists.";
}

std::string RequiredFieldMessage(const std::string& field) { return field + " must have a value."; }

std::string IntToStr(std::int64_t v) { return std::to_string(v); }

std::string IntToStrGrouped(std::int64_t v) {
  const std::string digits = std::to_string(v);
  const std::size_t sign = v < 0 ? 1 : 0;
  std::string out = digits.substr(0, sign);
  for (std::size_t i = sign; i < digits.size(); ++i) {
    if (i > sign && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::int64_t StrToInt(std::string_view s) {
  std::string t = Trim(s);
  std::string_view v = t;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  std::int64_t r = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), r);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size())
    throw EConvertError("'" + std::string(s) + "' is not a valid integer value");
  return r;
}

// Days from 1899-12-30 to 1970-01-01.
static constexpr double kUnixEpochDays = 25569.0;

namespace {
// Civil-from-days and days-from-civil over the proleptic Gregorian calendar,
// counted from 1970-01-01 (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}
}  // namespace

TDateTime EncodeDate(int year, int month, int day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) throw EConvertError("Invalid date");
  int y2, m2, d2;
  std::int64_t days = DaysFromCivil(year, month, day);
  CivilFromDays(days, y2, m2, d2);
  if (y2 != year || m2 != month || d2 != day) throw EConvertError("Invalid date");
  return TDateTime{static_cast<double>(days) + kUnixEpochDays};
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
    throw EConvertError("Invalid time");
  return TDateTime{(((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / 86400000.0};
}

void DecodeDate(TDateTime d, int& year, int& month, int& day) {
  CivilFromDays(static_cast<std::int64_t>(std::floor(d.Value)) - static_cast<std::int64_t>(kUnixEpochDays), year,
                month, day);
}

void DecodeTime(TDateTime d, int& hour, int& minute, int& second, int& msec) {
  double frac = d.Value - std::floor(d.Value);
  auto ms = static_cast<std::int64_t>(std::llround(frac * 86400000.0));
  if (ms >= 86400000) ms = 86399999;
  hour = static_cast<int>(ms / 3600000);
  minute = static_cast<int>(ms / 60000 % 60);
  second = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

TDateTime Now() {
  std::time_t t = std::time(nullptr);
  std::tm lt{};
  localtime_r(&t, &lt);
  return TDateTime{EncodeDate(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday).Value +
                   EncodeTime(lt.tm_hour, lt.tm_min, lt.tm_sec > 59 ? 59 : lt.tm_sec).Value};
}

TDateTime Date() { return TDateTime{std::floor(Now().Value)}; }

TDateTime Time() {
  TDateTime n = Now();
  return TDateTime{n.Value - std::floor(n.Value)};
}

std::string DateToISO(TDateTime d) {
  int y, m, dd;
  DecodeDate(d, y, m, dd);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, dd);
  return buf;
}

std::string TimeToISO(TDateTime d) {
  int h, mi, s, ms;
  DecodeTime(d, h, mi, s, ms);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s);
  return buf;
}

std::string DateTimeToISO(TDateTime d) { return DateToISO(d) + " " + TimeToISO(d); }

TDateTime ISOToDateTime(std::string_view s) {
  std::string t = Trim(s);
  auto bad = [&]() { return EConvertError("'" + std::string(s) + "' is not a valid date and time"); };
  auto num = [&](std::size_t pos, std::size_t len) {
    if (pos + len > t.size()) throw bad();
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') throw bad();
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto parseTime = [&](std::size_t pos) {
    if (t.size() < pos + 5 || t[pos + 2] != ':') throw bad();
    int h = num(pos, 2), mi = num(pos + 3, 2), sec = 0, ms = 0;
    std::size_t p = pos + 5;
    if (p < t.size()) {
      if (t[p] != ':') throw bad();
      sec = num(p + 1, 2);
      p += 3;
      if (p < t.size()) {
        if (t[p] != '.') throw bad();
        std::size_t q = p + 1;
        int digits = 0;
        while (q < t.size() && t[q] >= '0' && t[q] <= '9') {
          if (digits < 3) ms = ms * 10 + (t[q] - '0');
          ++digits;
          ++q;
        }
        if (digits == 0 || q != t.size()) throw bad();
        for (int i = digits; i < 3; ++i) ms *= 10;
      }
    }
    return EncodeTime(h, mi, sec, ms).Value;
  };
  try {
    if (t.size() >= 10 && t[4] == '-' && t[7] == '-') {
      double date = EncodeDate(num(0, 4), num(5, 2), num(8, 2)).Value;
      if (t.size() == 10) return TDateTime{date};
      if (t[10] != ' ' && t[10] != 'T') throw bad();
      return TDateTime{date + parseTime(11)};
    }
    if (t.size() >= 5 && t[2] == ':') return TDateTime{parseTime(0)};
  } catch (const EConvertError&) {
    throw bad();
  }
  throw bad();
}

}  // namespace quelm

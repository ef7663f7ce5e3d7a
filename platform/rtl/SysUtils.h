// Exceptions, ASCII string helpers and the date-time value of the run-time
// library.
//
// Thread safety: all functions are pure; exception objects are values.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quelm {

// The general exception: a fixed English message for the person using the
// program. Every error the library raises on purpose derives from it.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// An error meant for the person at the page: a refusal, a set-up message
// ("You must specify a ..."), a rule the input breaks. The web layer shows its
// message where the user is; every other exception is a developer's error,
// logged with its detail and answered with a fixed page, so internal names and
// parser positions never reach a browser.
class EUserError : public Exception {
 public:
  explicit EUserError(const std::string& message) : Exception(message) {}
};

// A checked cast found an object of another class.
class EInvalidCast : public Exception {
 public:
  EInvalidCast() : Exception("Invalid class typecast") {}
  explicit EInvalidCast(const std::string& message) : Exception(message) {}
};

// A dataset or its store refused an operation. The message is the store's own
// (SQLite's text, for the SQLite dataset).
class EDatabaseError : public Exception {
 public:
  explicit EDatabaseError(const std::string& message) : Exception(message) {}
};

// A write refused because the record breaks a rule of the table: a duplicate
// key or a required field left empty. Message() keeps the store's own text
// (for logs); UserMessage() says what is wrong in words fit for the person who
// typed the record, naming fields but no table or file.
class EDatabaseConstraintError : public EDatabaseError {
 public:
  EDatabaseConstraintError(const std::string& message, std::string userMessage)
      : EDatabaseError(message), FUserMessage(std::move(userMessage)) {}
  const std::string& UserMessage() const { return FUserMessage; }

 private:
  std::string FUserMessage;
};

// The user-facing texts of the two constraint errors, shared by every store
// so the same mistake reads the same everywhere. `fields` are column names.
std::string DuplicateKeyMessage(const std::string& fields);   // "A record with this UserName already exists."
std::string RequiredFieldMessage(const std::string& field);   // "UserName must have a value."

// An index outside a list's bounds.
class EListError : public Exception {
 public:
  explicit EListError(const std::string& message) : Exception(message) {}
};

// A text that cannot be converted to the requested type.
class EConvertError : public Exception {
 public:
  explicit EConvertError(const std::string& message) : Exception(message) {}
};

// A syntax error in streamed text; Line and Column count from 1.
class EParserError : public Exception {
 public:
  EParserError(const std::string& message, int line, int column)
      : Exception(message + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")"),
        Line(line), Column(column) {}
  int Line;
  int Column;
};

// ASCII-only case mapping: a-z <-> A-Z, every other byte unchanged (UTF-8 safe).
constexpr char LowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
// Equality without regard to ASCII case.
bool SameText(std::string_view a, std::string_view b);
// Whether `part` begins (occurs anywhere in) `text`, ASCII case aside; ""
// begins and occurs in every text.
bool StartsText(std::string_view text, std::string_view part);
bool ContainsText(std::string_view text, std::string_view part);
// Order without regard to ASCII case: negative, 0 or positive as `a` comes
// before, with or after `b` when their bytes are compared unsigned with A-Z
// read as a-z (SQLite's NOCASE).
int CompareText(std::string_view a, std::string_view b);
std::string Trim(std::string_view s);
// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF, no sequence cut short or stray continuation byte.
bool IsValidUtf8(std::string_view s);
std::string IntToStr(std::int64_t v);
// The number with its thousands set apart by commas, as English text writes
// it: 9,823; -1,000,000.
std::string IntToStrGrouped(std::int64_t v);
// REQUIRES: s is a decimal integer, optionally signed and surrounded by blanks;
// otherwise raises EConvertError.
std::int64_t StrToInt(std::string_view s);

// A point in time as days since 1899-12-30 00:00 local time: the whole part is
// the date, the fraction the time of day. Date-only values have no fraction;
// time-only values have no whole part.
struct TDateTime {
  double Value = 0.0;

  friend bool operator==(const TDateTime&, const TDateTime&) = default;
  friend auto operator<=>(const TDateTime&, const TDateTime&) = default;
};

TDateTime Now();
TDateTime Date();   // today, time of day 00:00
TDateTime Time();   // the current time of day, no date part
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int msec = 0);
void DecodeDate(TDateTime d, int& year, int& month, int& day);
void DecodeTime(TDateTime d, int& hour, int& minute, int& second, int& msec);
// "YYYY-MM-DD", "HH:MM:SS" and "YYYY-MM-DD HH:MM:SS" (also with a 'T').
std::string DateToISO(TDateTime d);
std::string TimeToISO(TDateTime d);
std::string DateTimeToISO(TDateTime d);
// Accepts any of the three forms above; raises EConvertError otherwise.
TDateTime ISOToDateTime(std::string_view s);

}  // namespace quelm

// TVariant: a value of one of a few simple kinds, as read from and written to
// dataset fields and published properties.
//
// Thread safety: a value type; distinct objects may be used from distinct
// threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {

enum class TVarType { Null, String, Integer, Boolean, Float, DateTime, Array };

class TVariant {
 public:
  TVariant() = default;  // Null
  TVariant(const char* s) : FValue(std::string(s)) {}
  TVariant(std::string s) : FValue(std::move(s)) {}
  TVariant(std::string_view s) : FValue(std::string(s)) {}
  TVariant(int v) : FValue(static_cast<std::int64_t>(v)) {}
  TVariant(std::int64_t v) : FValue(v) {}
  TVariant(bool v) : FValue(v) {}
  TVariant(double v) : FValue(v) {}
  TVariant(TDateTime v) : FValue(v) {}
  // An array of values, as used for compound keys (Locate on several fields).
  TVariant(std::vector<TVariant> items) : FValue(std::move(items)) {}
  TVariant(std::initializer_list<TVariant> items) : FValue(std::vector<TVariant>(items)) {}

  static TVariant Null() { return TVariant(); }

  TVarType Type() const { return static_cast<TVarType>(FValue.index()); }
  bool IsNull() const { return Type() == TVarType::Null; }
  bool IsArray() const { return Type() == TVarType::Array; }

  // Conversions. Null converts to "", 0, false, 0.0; a text converts by
  // parsing (EConvertError when it cannot); an array converts to nothing
  // (EConvertError) except through Items().
  std::string AsString() const;
  std::int64_t AsInteger() const;
  bool AsBoolean() const;  // "true"/"T"/"1"/"yes" and their opposites, any case
  double AsFloat() const;
  TDateTime AsDateTime() const;
  const std::vector<TVariant>& Items() const;  // REQUIRES: IsArray()

  // Same kind and same value (no conversion); Null equals Null.
  friend bool operator==(const TVariant& a, const TVariant& b) { return a.FValue == b.FValue; }

 private:
  std::variant<std::monostate, std::string, std::int64_t, bool, double, TDateTime, std::vector<TVariant>> FValue;
};

}  // namespace quelm

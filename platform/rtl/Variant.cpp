#include <quelm/platform/rtl/Variant.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quelm {

namespace {
std::string FloatToText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // Prefer the shortest text that reads back as the same value.
  for (int prec = 1; prec <= 17; ++prec) {
    char b2[64];
    std::snprintf(b2, sizeof b2, "%.*g", prec, v);
    if (std::strtod(b2, nullptr) == v) return b2;
  }
  return buf;
}

bool TextToBool(const std::string& s, bool& out) {
  std::string t = LowerCase(Trim(s));
  if (t == "true" || t == "t" || t == "1" || t == "yes" || t == "y") {
    out = true;
    return true;
  }
  if (t == "false" || t == "f" || t == "0" || t == "no" || t == "n" || t.empty()) {
    out = false;
    return true;
  }
  return false;
}
}  // namespace

std::string TVariant::AsString() const {
  switch (Type()) {
    case TVarType::Null: return {};
    case TVarType::String: return std::get<std::string>(FValue);
    case TVarType::Integer: return std::to_string(std::get<std::int64_t>(FValue));
    case TVarType::Boolean: return std::get<bool>(FValue) ? "true" : "false";
    case TVarType::Float: return FloatToText(std::get<double>(FValue));
    case TVarType::DateTime: {
      TDateTime d = std::get<TDateTime>(FValue);
      if (d.Value == std::floor(d.Value)) return DateToISO(d);
      if (d.Value >= 0 && d.Value < 1) return TimeToISO(d);
      return DateTimeToISO(d);
    }
    case TVarType::Array: break;
  }
  throw EConvertError("Could not convert variant of type (Array) into type (String)");
}

std::int64_t TVariant::AsInteger() const {
  switch (Type()) {
    case TVarType::Null: return 0;
    case TVarType::String: return StrToInt(std::get<std::string>(FValue));
    case TVarType::Integer: return std::get<std::int64_t>(FValue);
    case TVarType::Boolean: return std::get<bool>(FValue) ? 1 : 0;
    case TVarType::Float: return static_cast<std::int64_t>(std::llround(std::get<double>(FValue)));
    case TVarType::DateTime: return static_cast<std::int64_t>(std::get<TDateTime>(FValue).Value);
    case TVarType::Array: break;
  }
  throw EConvertError("Could not convert variant of type (Array) into type (Integer)");
}

bool TVariant::AsBoolean() const {
  switch (Type()) {
    case TVarType::Null: return false;
    case TVarType::String: {
      bool b = false;
      if (TextToBool(std::get<std::string>(FValue), b)) return b;
      throw EConvertError("'" + std::get<std::string>(FValue) + "' is not a valid boolean value");
    }
    case TVarType::Integer: return std::get<std::int64_t>(FValue) != 0;
    case TVarType::Boolean: return std::get<bool>(FValue);
    case TVarType::Float: return std::get<double>(FValue) != 0.0;
    case TVarType::DateTime: return std::get<TDateTime>(FValue).Value != 0.0;
    case TVarType::Array: break;
  }
  throw EConvertError("Could not convert variant of type (Array) into type (Boolean)");
}

double TVariant::AsFloat() const {
  switch (Type()) {
    case TVarType::Null: return 0.0;
    case TVarType::String: {
      std::string t = Trim(std::get<std::string>(FValue));
      char* end = nullptr;
      double v = std::strtod(t.c_str(), &end);
      if (t.empty() || end != t.c_str() + t.size())
        throw EConvertError("'" + std::get<std::string>(FValue) + "' is not a valid floating point value");
      return v;
    }
    case TVarType::Integer: return static_cast<double>(std::get<std::int64_t>(FValue));
    case TVarType::Boolean: return std::get<bool>(FValue) ? 1.0 : 0.0;
    case TVarType::Float: return std::get<double>(FValue);
    case TVarType::DateTime: return std::get<TDateTime>(FValue).Value;
    case TVarType::Array: break;
  }
  throw EConvertError("Could not convert variant of type (Array) into type (Double)");
}

TDateTime TVariant::AsDateTime() const {
  switch (Type()) {
    case TVarType::Null: return TDateTime{};
    case TVarType::String: return ISOToDateTime(std::get<std::string>(FValue));
    case TVarType::Integer: return TDateTime{static_cast<double>(std::get<std::int64_t>(FValue))};
    case TVarType::Float: return TDateTime{std::get<double>(FValue)};
    case TVarType::DateTime: return std::get<TDateTime>(FValue);
    case TVarType::Boolean:
    case TVarType::Array: break;
  }
  throw EConvertError("Could not convert variant into type (Date)");
}

const std::vector<TVariant>& TVariant::Items() const {
  if (!IsArray()) throw EConvertError("Variant is not an array");
  return std::get<std::vector<TVariant>>(FValue);
}

}  // namespace quelm

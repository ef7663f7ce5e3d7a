#include <quelm/platform/rtl/Streaming.h>

#include <charconv>
#include <cmath>
#include <set>
#include <system_error>
#include <vector>

#include <quelm/platform/rtl/Classes.h>

namespace quelm {

// ================================================================ writer

namespace {

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string FloatText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // Keep a float recognisable as one when the text is read back by hand.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

class TWriter {
 public:
  explicit TWriter(const TComponent& root) : FRoot(root) {}

  std::string Run() {
    WriteComponent(FRoot, 0);
    return FOut;
  }

 private:
  void Line(int depth, const std::string& text) {
    FOut.append(static_cast<std::size_t>(depth) * 2, ' ');
    FOut += text;
    FOut += '\n';
  }

  // The text of one scalar property, or nothing when it is not written.
  bool ValueText(const TPersistent& obj, const TPropInfo& p, std::string& text) const {
    switch (p.Kind) {
      case TPropKind::String:
      case TPropKind::Integer:
      case TPropKind::Boolean:
      case TPropKind::Float:
      case TPropKind::Enum: {
        if (!p.Get) return false;
        const TVariant v = p.Get(obj);
        if (p.Default && v == *p.Default) return false;
        if (p.Kind == TPropKind::String) text = Quote(v.AsString());
        else if (p.Kind == TPropKind::Integer) text = IntToStr(v.AsInteger());
        else if (p.Kind == TPropKind::Boolean) text = v.AsBoolean() ? "true" : "false";
        else if (p.Kind == TPropKind::Float) text = FloatText(v.AsFloat());
        else {
          const std::int64_t i = v.AsInteger();
          text = i >= 0 && i < static_cast<std::int64_t>(p.EnumNames.size()) ? p.EnumNames[static_cast<std::size_t>(i)]
                                                                               : IntToStr(i);
        }
        return true;
      }
      case TPropKind::StringList: {
        const auto* list = p.GetObject ? dynamic_cast<const TStringList*>(p.GetObject(obj)) : nullptr;
        if (list == nullptr || list->Count() == 0) return false;
        text = "(";
        for (int i = 0; i < list->Count(); ++i) text += (i > 0 ? ", " : "") + Quote(list->Strings(i));
        text += ")";
        return true;
      }
      case TPropKind::Component: {
        const auto* ref = p.GetObject ? dynamic_cast<const TComponent*>(p.GetObject(obj)) : nullptr;
        if (ref == nullptr || ref->Name().empty()) return false;
        text = ref->Name();
        return true;
      }
      case TPropKind::Event: {
        if (!p.GetEventName) return false;
        text = p.GetEventName(obj);
        return !text.empty();
      }
      case TPropKind::Object: return false;
    }
    return false;
  }

  void WriteProperties(const TPersistent& obj, int depth) {
    const bool isComponent = dynamic_cast<const TComponent*>(&obj) != nullptr;
    for (const TPropInfo* p : obj.ClassInfo().AllProps()) {
      if (!p->Stored) continue;
      // A component's name is written in its header line.
      if (isComponent && SameText(p->Name, "Name")) continue;
      if (p->Kind == TPropKind::Object) {
        const TPersistent* sub = p->GetObject ? p->GetObject(obj) : nullptr;
        if (sub == nullptr) continue;
        if (const auto* coll = dynamic_cast<const TCollection*>(sub)) {
          if (coll->Count() == 0) continue;
          Line(depth, p->Name + " [");
          for (int i = 0; i < coll->Count(); ++i) {
            Line(depth + 1, "item");
            WriteProperties(*coll->GetItem(i), depth + 2);
            Line(depth + 1, "end");
          }
          Line(depth, "]");
        } else {
          // Written only when it has something to say.
          std::string saved = std::move(FOut);
          FOut.clear();
          WriteProperties(*sub, depth + 1);
          std::string inner = std::move(FOut);
          FOut = std::move(saved);
          if (inner.empty()) continue;
          Line(depth, p->Name + " {");
          FOut += inner;
          Line(depth, "}");
        }
        continue;
      }
      std::string text;
      if (ValueText(obj, *p, text)) Line(depth, p->Name + " = " + text);
    }
  }

  // The component a child is written under: its parent component when that
  // is the root or one of the root's components, else the root.
  const TComponent* WrittenUnder(const TComponent* c) const {
    const TComponent* p = c->GetParentComponent();
    if (p == nullptr || p == c) return &FRoot;
    if (p == &FRoot || p->Owner() == &FRoot) return p;
    return &FRoot;
  }

  void WriteComponent(const TComponent& c, int depth) {
    FWritten.insert(&c);
    Line(depth, "object " + (c.Name().empty() ? c.ClassName() : c.Name() + ": " + c.ClassName()));
    WriteProperties(c, depth + 1);
    for (int i = 0; i < FRoot.ComponentCount(); ++i) {
      const TComponent* child = FRoot.Components(i);
      if (FWritten.count(child) == 0 && WrittenUnder(child) == &c) WriteComponent(*child, depth + 1);
    }
    if (&c == &FRoot) {
      // Components whose parents form a cycle would otherwise be lost.
      for (int i = 0; i < FRoot.ComponentCount(); ++i) {
        const TComponent* child = FRoot.Components(i);
        if (FWritten.count(child) == 0) WriteComponent(*child, depth + 1);
      }
    }
    Line(depth, "end");
  }

  const TComponent& FRoot;
  std::string FOut;
  std::set<const TComponent*> FWritten;
};

}  // namespace

std::string WriteComponentToText(const TComponent& root) { return TWriter(root).Run(); }

// ================================================================ reader

namespace {

enum class TTokenKind { Ident, String, Integer, Float, Symbol, End };

struct TToken {
  TTokenKind Kind = TTokenKind::End;
  std::string Text;  // identifier, decoded string, number text, or the symbol
  int Line = 1;
  int Column = 1;
};

class TLexer {
 public:
  TLexer(std::string_view text, std::string prefix) : FText(text), FPrefix(std::move(prefix)) {}

  [[noreturn]] void Error(const std::string& message, int line, int column) const {
    throw EParserError(FPrefix + message, line, column);
  }

  TToken Next() {
    SkipBlanks();
    TToken t;
    t.Line = FLine;
    t.Column = FColumn;
    if (FPos >= FText.size()) return t;
    const char c = FText[FPos];
    if (IsIdentStart(c)) {
      t.Kind = TTokenKind::Ident;
      while (FPos < FText.size() && IsIdentChar(FText[FPos])) t.Text += Take();
      return t;
    }
    if (IsDigit(c) || ((c == '-' || c == '+') && FPos + 1 < FText.size() && IsDigit(FText[FPos + 1]))) {
      t.Kind = TTokenKind::Integer;
      t.Text += Take();
      while (FPos < FText.size() && IsDigit(FText[FPos])) t.Text += Take();
      if (FPos + 1 < FText.size() && FText[FPos] == '.' && IsDigit(FText[FPos + 1])) {
        t.Kind = TTokenKind::Float;
        t.Text += Take();
        while (FPos < FText.size() && IsDigit(FText[FPos])) t.Text += Take();
      }
      if (FPos < FText.size() && (FText[FPos] == 'e' || FText[FPos] == 'E')) {
        t.Kind = TTokenKind::Float;
        t.Text += Take();
        if (FPos < FText.size() && (FText[FPos] == '+' || FText[FPos] == '-')) t.Text += Take();
        if (FPos >= FText.size() || !IsDigit(FText[FPos])) Error("Invalid number '" + t.Text + "'", t.Line, t.Column);
        while (FPos < FText.size() && IsDigit(FText[FPos])) t.Text += Take();
      }
      if (FPos < FText.size() && IsIdentChar(FText[FPos]))
        Error("Invalid number '" + t.Text + FText[FPos] + "'", t.Line, t.Column);
      return t;
    }
    if (c == '"') {
      t.Kind = TTokenKind::String;
      Take();
      for (;;) {
        if (FPos >= FText.size() || FText[FPos] == '\n') Error("Unterminated string", t.Line, t.Column);
        const char ch = Take();
        if (ch == '"') break;
        if (ch != '\\') {
          t.Text += ch;
          continue;
        }
        const int escLine = FLine, escColumn = FColumn - 1;
        if (FPos >= FText.size()) Error("Unterminated string", t.Line, t.Column);
        const char e = Take();
        switch (e) {
          case '"': t.Text += '"'; break;
          case '\\': t.Text += '\\'; break;
          case 'n': t.Text += '\n'; break;
          case 't': t.Text += '\t'; break;
          case 'r': t.Text += '\r'; break;
          case 'u': AppendUtf8(t.Text, ReadHex4(escLine, escColumn)); break;
          default: Error(std::string("Invalid escape '\\") + e + "' in string", escLine, escColumn);
        }
      }
      return t;
    }
    if (std::string_view("=:{}[](),").find(c) != std::string_view::npos) {
      t.Kind = TTokenKind::Symbol;
      t.Text = std::string(1, Take());
      return t;
    }
    Error(std::string("Unexpected character '") + c + "'", t.Line, t.Column);
  }

 private:
  static bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

  char Take() {
    const char c = FText[FPos++];
    if (c == '\n') {
      ++FLine;
      FColumn = 1;
    } else {
      ++FColumn;
    }
    return c;
  }

  void SkipBlanks() {
    while (FPos < FText.size()) {
      const char c = FText[FPos];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        Take();
      } else if (c == '#') {
        while (FPos < FText.size() && FText[FPos] != '\n') Take();
      } else {
        break;
      }
    }
  }

  unsigned ReadHex4(int line, int column) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (FPos >= FText.size()) Error("Invalid \\u escape in string", line, column);
      const char h = FText[FPos];
      unsigned d;
      if (h >= '0' && h <= '9') d = static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') d = static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') d = static_cast<unsigned>(h - 'A' + 10);
      else Error("Invalid \\u escape in string", line, column);
      Take();
      v = v * 16 + d;
    }
    return v;
  }

  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view FText;
  std::string FPrefix;
  std::size_t FPos = 0;
  int FLine = 1;
  int FColumn = 1;
};

class TTextReader {
 public:
  TTextReader(TComponent& root, std::string_view text, std::string_view sourceName)
      : FRoot(root), FLex(text, sourceName.empty() ? std::string() : std::string(sourceName) + ": ") {
    Advance();
  }

  void Run() {
    ReadRoot();
    if (FTok.Kind != TTokenKind::End) Error("Text after the end of the root object");
    ResolveReferences();
    for (TComponent* c : FLoaded) c->Loaded();
    FRoot.Loaded();
  }

 private:
  struct TFixup {
    TPersistent* Object;
    const TPropInfo* Prop;
    std::string Name;
    int Line;
    int Column;
  };

  [[noreturn]] void Error(const std::string& message) const { FLex.Error(message, FTok.Line, FTok.Column); }
  [[noreturn]] void Error(const std::string& message, const TToken& at) const {
    FLex.Error(message, at.Line, at.Column);
  }

  void Advance() { FTok = FLex.Next(); }
  bool IsSymbol(char c) const { return FTok.Kind == TTokenKind::Symbol && FTok.Text[0] == c; }
  bool IsKeyword(const char* word) const { return FTok.Kind == TTokenKind::Ident && SameText(FTok.Text, word); }
  std::string Describe() const {
    switch (FTok.Kind) {
      case TTokenKind::End: return "end of text";
      case TTokenKind::String: return "a string";
      default: return "'" + FTok.Text + "'";
    }
  }
  void ExpectSymbol(char c) {
    if (!IsSymbol(c)) Error(std::string("Expected '") + c + "' but found " + Describe());
    Advance();
  }
  TToken ExpectIdent(const char* what) {
    if (FTok.Kind != TTokenKind::Ident) Error(std::string("Expected ") + what + " but found " + Describe());
    TToken t = FTok;
    Advance();
    return t;
  }

  // "object" already seen: "Name: TClass" or "TClass".
  void ReadHeader(TToken& name, TToken& cls) {
    name = ExpectIdent("an object name or class");
    if (IsSymbol(':')) {
      Advance();
      cls = ExpectIdent("a class name");
    } else {
      cls = name;
      name.Text.clear();
    }
  }

  void ReadRoot() {
    if (!IsKeyword("object")) Error("Expected 'object' but found " + Describe());
    Advance();
    TToken name, cls;
    ReadHeader(name, cls);
    if (!FRoot.ClassInfo().InheritsFrom(cls.Text))
      Error("The text describes a " + cls.Text + ", not a " + FRoot.ClassName(), cls);
    if (!name.Text.empty() && name.Text != FRoot.Name()) Guard(name, [&] { FRoot.SetName(name.Text); });
    ReadBody(FRoot);
  }

  // Properties and nested objects up to and including "end".
  void ReadBody(TComponent& c) {
    for (;;) {
      if (FTok.Kind == TTokenKind::End) Error("Expected 'end' but found end of text");
      if (IsKeyword("end")) {
        Advance();
        return;
      }
      if (IsKeyword("object")) {
        Advance();
        ReadChild(c);
      } else {
        ReadProperty(c);
      }
    }
  }

  void ReadChild(TComponent& parent) {
    TToken name, cls;
    ReadHeader(name, cls);
    TComponent* child = name.Text.empty() ? nullptr : FRoot.FindComponent(name.Text);
    if (child != nullptr) {
      if (!child->ClassInfo().InheritsFrom(cls.Text))
        Error("'" + name.Text + "' is a " + child->ClassName() + ", not a " + cls.Text, cls);
    } else {
      const TClassInfo* info = FindClass(cls.Text);
      if (info == nullptr) Error("Unknown class '" + cls.Text + "'", cls);
      if (!info->Create) Error("Class '" + cls.Text + "' cannot be created by name", cls);
      Guard(cls, [&] { child = info->Create(&FRoot); });
      if (!name.Text.empty()) {
        try {
          child->SetName(name.Text);
        } catch (const Exception& e) {
          delete child;
          Error(e.what(), name);
        }
      }
    }
    if (child->GetParentComponent() != &parent) Guard(name.Text.empty() ? cls : name, [&] {
      child->SetParentComponent(&parent);
    });
    ReadBody(*child);
    FLoaded.push_back(child);
  }

  template <class F>
  void Guard(const TToken& at, F&& fn) {
    try {
      fn();
    } catch (const EParserError&) {
      throw;
    } catch (const Exception& e) {
      Error(e.what(), at);
    } catch (const std::exception& e) {
      Error(e.what(), at);
    }
  }

  void ReadProperty(TPersistent& obj) {
    const TToken name = ExpectIdent("a property name");
    const TPropInfo* p = obj.ClassInfo().FindProp(name.Text);
    if (p == nullptr) Error("Unknown property '" + name.Text + "' of " + obj.ClassName(), name);
    if (p->Kind == TPropKind::Object) {
      TPersistent* sub = p->GetObject ? p->GetObject(obj) : nullptr;
      if (sub == nullptr) Error("Property '" + name.Text + "' has no object to read into", name);
      if (auto* coll = dynamic_cast<TCollection*>(sub)) {
        ExpectSymbol('[');
        ReadCollection(*coll);
      } else {
        ExpectSymbol('{');
        while (!IsSymbol('}')) {
          if (FTok.Kind == TTokenKind::End) Error("Expected '}' but found end of text");
          ReadProperty(*sub);
        }
        Advance();
      }
      return;
    }
    ExpectSymbol('=');
    const TToken value = FTok;
    auto bad = [&]() -> void { Error("Invalid value " + Describe() + " for property '" + p->Name + "'", value); };
    switch (p->Kind) {
      case TPropKind::String:
        if (value.Kind != TTokenKind::String) bad();
        Advance();
        Guard(value, [&] { p->Set(obj, TVariant(value.Text)); });
        return;
      case TPropKind::Integer:
        if (value.Kind != TTokenKind::Integer) bad();
        Advance();
        Guard(value, [&] { p->Set(obj, TVariant(StrToInt(value.Text))); });
        return;
      case TPropKind::Float: {
        if (value.Kind != TTokenKind::Integer && value.Kind != TTokenKind::Float) bad();
        double d = 0;
        const char* b = value.Text.data();
        if (*b == '+') ++b;
        auto r = std::from_chars(b, value.Text.data() + value.Text.size(), d);
        if (r.ec != std::errc()) bad();
        Advance();
        Guard(value, [&] { p->Set(obj, TVariant(d)); });
        return;
      }
      case TPropKind::Boolean: {
        if (value.Kind != TTokenKind::Ident || !(SameText(value.Text, "true") || SameText(value.Text, "false"))) bad();
        const bool b = SameText(value.Text, "true");
        Advance();
        Guard(value, [&] { p->Set(obj, TVariant(b)); });
        return;
      }
      case TPropKind::Enum: {
        if (value.Kind != TTokenKind::Ident) bad();
        std::int64_t index = -1;
        for (std::size_t i = 0; i < p->EnumNames.size(); ++i)
          if (SameText(p->EnumNames[i], value.Text)) index = static_cast<std::int64_t>(i);
        if (index < 0) bad();
        Advance();
        Guard(value, [&] { p->Set(obj, TVariant(index)); });
        return;
      }
      case TPropKind::StringList: {
        auto* list = p->GetObject ? dynamic_cast<TStringList*>(p->GetObject(obj)) : nullptr;
        if (list == nullptr) Error("Property '" + p->Name + "' has no list to read into", name);
        if (!IsSymbol('(')) bad();
        Advance();
        std::vector<std::string> items;
        while (!IsSymbol(')')) {
          if (FTok.Kind != TTokenKind::String) Error("Expected a string or ')' but found " + Describe());
          items.push_back(FTok.Text);
          Advance();
          if (IsSymbol(',')) Advance();
        }
        Advance();
        list->Clear();
        for (auto& s : items) list->Add(s);
        return;
      }
      case TPropKind::Component:
        if (value.Kind != TTokenKind::Ident) bad();
        Advance();
        if (SameText(value.Text, "nil")) {
          Guard(value, [&] { p->SetObject(obj, nullptr); });
        } else {
          FFixups.push_back(TFixup{&obj, p, value.Text, value.Line, value.Column});
        }
        return;
      case TPropKind::Event:
        if (value.Kind != TTokenKind::Ident) bad();
        Advance();
        Guard(value, [&] { p->BindEvent(obj, value.Text, FRoot); });
        return;
      case TPropKind::Object: break;
    }
    bad();
  }

  void ReadCollection(TCollection& coll) {
    coll.Clear();
    while (!IsSymbol(']')) {
      if (!IsKeyword("item")) Error("Expected 'item' or ']' but found " + Describe());
      const TToken at = FTok;
      Advance();
      TCollectionItem* item = nullptr;
      Guard(at, [&] { item = coll.Add(); });
      while (!IsKeyword("end")) {
        if (FTok.Kind == TTokenKind::End) Error("Expected 'end' but found end of text");
        ReadProperty(*item);
      }
      Advance();
    }
    Advance();
  }

  void ResolveReferences() {
    for (const TFixup& f : FFixups) {
      TComponent* target = FRoot.FindComponent(f.Name);
      if (target == nullptr && SameText(FRoot.Name(), f.Name)) target = &FRoot;
      if (target == nullptr) FLex.Error("Unknown component '" + f.Name + "'", f.Line, f.Column);
      try {
        f.Prop->SetObject(*f.Object, target);
      } catch (const Exception& e) {
        FLex.Error(std::string(e.what()) + " ('" + f.Name + "' for property '" + f.Prop->Name + "')", f.Line,
                   f.Column);
      }
    }
  }

  TComponent& FRoot;
  TLexer FLex;
  TToken FTok;
  std::vector<TFixup> FFixups;
  std::vector<TComponent*> FLoaded;  // children before their parents
};

}  // namespace

void ReadComponentFromText(TComponent& root, std::string_view text, std::string_view sourceName) {
  TTextReader(root, text, sourceName).Run();
}

}  // namespace quelm

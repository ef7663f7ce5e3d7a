#include <quelm/platform/rtl/Streaming.h>

#include <charconv>
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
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
    // Who is written under whom, worked out once: looking it up among all
    // the root's components for each one would take time in the square of
    // their number.
    for (int i = 0; i < FRoot.ComponentCount(); ++i) {
      const TComponent* child = FRoot.Components(i);
      FChildren[WrittenUnder(child)].push_back(child);
    }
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
      case TPropKind::Enum:
      case TPropKind::Set: {
        if (!p.Get) return false;
        const TVariant v = p.Get(obj);
        if (p.Default && v == *p.Default) return false;
        if (p.Kind == TPropKind::String) text = Quote(v.AsString());
        else if (p.Kind == TPropKind::Integer) text = IntToStr(v.AsInteger());
        else if (p.Kind == TPropKind::Boolean) text = v.AsBoolean() ? "true" : "false";
        else if (p.Kind == TPropKind::Float) text = FloatText(v.AsFloat());
        else if (p.Kind == TPropKind::Set) text = SetText(p, v.AsInteger());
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
    if (const auto children = FChildren.find(&c); children != FChildren.end())
      for (const TComponent* child : children->second)
        if (FWritten.count(child) == 0) WriteComponent(*child, depth + 1);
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
  std::unordered_set<const TComponent*> FWritten;
  std::unordered_map<const TComponent*, std::vector<const TComponent*>> FChildren;  // in creation order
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
  std::size_t Begin = 0;  // offsets in the text: the first byte, one past the last
  std::size_t End = 0;
};

class TLexer {
 public:
  TLexer(std::string_view text, std::string prefix) : FText(text), FPrefix(std::move(prefix)) {}

  [[noreturn]] void Error(const std::string& message, int line, int column) const {
    throw EParserError(FPrefix + message, line, column);
  }

  TToken Next() {
    TToken t = Scan();
    t.End = FPos;
    return t;
  }

 private:
  TToken Scan() {
    SkipBlanks();
    TToken t;
    t.Line = FLine;
    t.Column = FColumn;
    t.Begin = FPos;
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

// One more level of nesting while it lives; refuses the level past the
// limit at `at`.
class TNesting {
 public:
  TNesting(int& depth, const TLexer& lexer, const TToken& at) : FDepth(depth) {
    if (++FDepth > kMaxTextNesting)
      lexer.Error("Objects nested more than " + std::to_string(kMaxTextNesting) + " levels deep are not read",
                  at.Line, at.Column);
  }
  ~TNesting() { --FDepth; }
  TNesting(const TNesting&) = delete;
  TNesting& operator=(const TNesting&) = delete;

 private:
  int& FDepth;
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
        const TNesting nested(FDepth, FLex, FTok);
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
      const TNesting nested(FDepth, FLex, name);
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
      case TPropKind::Set: {
        if (!IsSymbol('[')) bad();
        Advance();
        std::int64_t bits = 0;
        while (!IsSymbol(']')) {
          if (FTok.Kind != TTokenKind::Ident) Error("Expected a name or ']' but found " + Describe());
          std::size_t i = 0;
          while (i < p->EnumNames.size() && !SameText(p->EnumNames[i], FTok.Text)) ++i;
          if (i == p->EnumNames.size() || i >= 63)
            Error("Invalid value '" + FTok.Text + "' in the set of property '" + p->Name + "'");
          bits |= std::int64_t{1} << i;
          Advance();
          if (IsSymbol(',')) Advance();
        }
        Advance();
        Guard(value, [&] { p->Set(obj, TVariant(bits)); });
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
      const TNesting nested(FDepth, FLex, at);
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
  int FDepth = 1;                    // the root's level
};

}  // namespace

void ReadComponentFromText(TComponent& root, std::string_view text, std::string_view sourceName) {
  TTextReader(root, text, sourceName).Run();
}

// ================================================================ merge

namespace {

// The text form's structure alone, with where each piece lies in its text:
// an object, a property's value, a sub-object ({ }), a collection ([ ]) or
// one of its items. Read without classes, so any well-formed text has one.
struct TSyntaxNode {
  enum TKind { Object, Value, Block, List, Item };
  TKind Kind = Object;
  // Matches the same piece in another text of the same components: "o:" and
  // the lower-cased name of an object (an unnamed one: its class and its
  // place among unnamed siblings of that class), "p:" and the lower-cased
  // name of a property, "i:" and the position of an item.
  std::string Key;
  std::size_t Begin = 0, End = 0;            // from its first token to its last
  std::size_t ValueBegin = 0, ValueEnd = 0;  // Value: the value's tokens
  std::size_t HeaderEnd = 0;                 // containers: the end of the opening tokens
  std::string Class;                         // Object: the lower-cased class name
  std::vector<TSyntaxNode> Children;
};

class TSyntaxReader {
 public:
  explicit TSyntaxReader(std::string_view text) : FLex(text, {}) { Advance(); }

  TSyntaxNode Run() {
    if (!IsWord("object")) Error("Expected 'object'");
    TSyntaxNode root;
    std::map<std::string, int> unnamed;
    ReadObject(root, unnamed);
    if (FTok.Kind != TTokenKind::End) Error("Text after the end of the root object");
    return root;
  }

 private:
  [[noreturn]] void Error(const std::string& message) const { FLex.Error(message, FTok.Line, FTok.Column); }
  void Advance() { FTok = FLex.Next(); }
  bool IsWord(const char* word) const { return FTok.Kind == TTokenKind::Ident && SameText(FTok.Text, word); }
  bool IsSymbol(char c) const { return FTok.Kind == TTokenKind::Symbol && FTok.Text[0] == c; }
  TToken Take(TTokenKind kind) {
    if (FTok.Kind != kind) Error("Unexpected " + (FTok.Kind == TTokenKind::End ? "end of text" : "'" + FTok.Text + "'"));
    TToken t = FTok;
    Advance();
    return t;
  }
  void TakeSymbol(char c) {
    if (!IsSymbol(c)) Error(std::string("Expected '") + c + "'");
    Advance();
  }

  // At "object": the header, then properties and objects up to "end".
  void ReadObject(TSyntaxNode& node, std::map<std::string, int>& unnamedSiblings) {
    const TNesting nested(FDepth, FLex, FTok);
    node.Kind = TSyntaxNode::Object;
    node.Begin = FTok.Begin;
    Advance();
    const TToken first = Take(TTokenKind::Ident);
    node.HeaderEnd = first.End;
    if (IsSymbol(':')) {
      Advance();
      const TToken cls = Take(TTokenKind::Ident);
      node.HeaderEnd = cls.End;
      node.Class = LowerCase(cls.Text);
      node.Key = "o:" + LowerCase(first.Text);
    } else {
      node.Class = LowerCase(first.Text);
      node.Key = "c:" + node.Class + "#" + std::to_string(unnamedSiblings[node.Class]++);
    }
    std::map<std::string, int> unnamed;
    while (!IsWord("end")) {
      if (FTok.Kind == TTokenKind::End) Error("Expected 'end'");
      TSyntaxNode& child = node.Children.emplace_back();
      if (IsWord("object")) ReadObject(child, unnamed);
      else ReadProperty(child);
    }
    node.End = FTok.End;
    Advance();
  }

  void ReadProperty(TSyntaxNode& node) {
    const TToken name = Take(TTokenKind::Ident);
    node.Key = "p:" + LowerCase(name.Text);
    node.Begin = name.Begin;
    if (IsSymbol('{') || IsSymbol('[')) {
      const TNesting nested(FDepth, FLex, name);
      const bool list = IsSymbol('[');
      node.Kind = list ? TSyntaxNode::List : TSyntaxNode::Block;
      node.HeaderEnd = FTok.End;
      Advance();
      for (int index = 0; !IsSymbol(list ? ']' : '}'); ++index) {
        if (FTok.Kind == TTokenKind::End) Error(list ? "Expected ']'" : "Expected '}'");
        TSyntaxNode& child = node.Children.emplace_back();
        if (list) ReadItem(child, index);
        else ReadProperty(child);
      }
      node.End = FTok.End;
      Advance();
      return;
    }
    node.Kind = TSyntaxNode::Value;
    TakeSymbol('=');
    node.ValueBegin = FTok.Begin;
    if (IsSymbol('(') || IsSymbol('[')) {
      const char close = IsSymbol('(') ? ')' : ']';
      while (!IsSymbol(close)) {
        if (FTok.Kind == TTokenKind::End) Error(std::string("Expected '") + close + "'");
        Advance();
      }
    } else if (FTok.Kind == TTokenKind::End || FTok.Kind == TTokenKind::Symbol) {
      Error("Expected a value");
    }
    node.ValueEnd = node.End = FTok.End;
    Advance();
  }

  void ReadItem(TSyntaxNode& node, int index) {
    if (!IsWord("item")) Error("Expected 'item'");
    const TNesting nested(FDepth, FLex, FTok);
    node.Kind = TSyntaxNode::Item;
    node.Key = "i:" + std::to_string(index);
    node.Begin = FTok.Begin;
    node.HeaderEnd = FTok.End;
    Advance();
    while (!IsWord("end")) {
      if (FTok.Kind == TTokenKind::End) Error("Expected 'end'");
      ReadProperty(node.Children.emplace_back());
    }
    node.End = FTok.End;
    Advance();
  }

  TLexer FLex;
  TToken FTok;
  int FDepth = 0;
};

// The edits that turn `before` into `after`, made on `original` where the
// same pieces lie.
class TTextMerge {
 public:
  TTextMerge(std::string_view original, std::string_view before, std::string_view after)
      : FO(original), FB(before), FA(after) {}

  std::string Run() {
    const TSyntaxNode o = TSyntaxReader(FO).Run(), b = TSyntaxReader(FB).Run(), a = TSyntaxReader(FA).Run();
    Merge(&b, a, o);
    // In the order of the text; at one offset insertions (in the order they
    // were made) go before a removal.
    std::stable_sort(FEdits.begin(), FEdits.end(), [](const TEdit& x, const TEdit& y) {
      if (x.Begin != y.Begin) return x.Begin < y.Begin;
      return (x.End == x.Begin) > (y.End == y.Begin);
    });
    std::string out;
    out.reserve(FO.size());
    std::size_t at = 0;
    for (const TEdit& e : FEdits) {
      const std::size_t begin = std::max(e.Begin, at);  // pieces never overlap; kept safe all the same
      out.append(FO.substr(at, begin - at));
      out += e.Text;
      at = std::max(e.End, begin);
    }
    out.append(FO.substr(at));
    return out;
  }

 private:
  struct TEdit {
    std::size_t Begin, End;
    std::string Text;
  };

  // The children of `parent` by key; of one key, the last (the reader lets
  // the last one win).
  using TChildIndex = std::unordered_map<std::string_view, const TSyntaxNode*>;
  static TChildIndex Index(const TSyntaxNode* parent) {
    TChildIndex index;
    if (parent != nullptr)
      for (const TSyntaxNode& c : parent->Children) index[c.Key] = &c;
    return index;
  }
  static const TSyntaxNode* Find(const TChildIndex& index, const std::string& key) {
    const auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
  }
  static std::string_view Span(std::string_view text, const TSyntaxNode& n) { return text.substr(n.Begin, n.End - n.Begin); }

  // Whether only blanks come before `at` on its line.
  static bool StartsLine(std::string_view text, std::size_t at) {
    std::size_t p = at;
    while (p > 0 && (text[p - 1] == ' ' || text[p - 1] == '\t')) --p;
    return p == 0 || text[p - 1] == '\n';
  }
  // The blanks before `at` on its line (empty when other text comes first).
  static std::string_view IndentOf(std::string_view text, std::size_t at) {
    if (!StartsLine(text, at)) return {};
    std::size_t p = at;
    while (p > 0 && text[p - 1] != '\n') --p;
    return text.substr(p, at - p);
  }
  // Past the end of the line holding `at` (its comment and newline) when
  // only blanks or a comment follow on that line; else nothing.
  static std::optional<std::size_t> LineEnd(std::string_view text, std::size_t at) {
    std::size_t p = at;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r')) ++p;
    if (p < text.size() && text[p] == '#') p = std::min(text.find('\n', p), text.size());
    if (p == text.size()) return p;
    if (text[p] == '\n') return p + 1;
    return std::nullopt;
  }
  // The range of `n` as whole lines, or nothing when it shares a line.
  static std::optional<std::pair<std::size_t, std::size_t>> WholeLines(std::string_view text, const TSyntaxNode& n) {
    const std::optional<std::size_t> end = LineEnd(text, n.End);
    if (!StartsLine(text, n.Begin) || !end) return std::nullopt;
    return std::pair{n.Begin - IndentOf(text, n.Begin).size(), *end};
  }

  // `node` of the after text (which the writer puts on lines of its own),
  // its lines indented by `indent` in place of its own indentation.
  std::string Lines(const TSyntaxNode& node, std::string_view indent) const {
    const std::string_view own = IndentOf(FA, node.Begin);
    const auto [begin, end] = WholeLines(FA, node).value_or(std::pair{node.Begin, node.End});
    std::string out;
    for (std::size_t p = begin; p < end;) {
      const std::size_t nl = std::min(FA.find('\n', p), end - 1) + 1;
      std::string_view line = FA.substr(p, nl - p);
      if (line.substr(0, own.size()) == own) line.remove_prefix(own.size());
      out += indent;
      out += line;
      p = nl;
    }
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
  }

  // The indentation for a new child of `o`: that of its first child, or its
  // own and two blanks more.
  std::string ChildIndent(const TSyntaxNode& o) const {
    if (!o.Children.empty() && StartsLine(FO, o.Children.front().Begin))
      return std::string(IndentOf(FO, o.Children.front().Begin));
    return std::string(IndentOf(FO, o.Begin)) + "  ";
  }

  // Its tokens only, so that a comment after it on its line stays.
  void Replace(const TSyntaxNode& o, const TSyntaxNode& a) {
    const std::string_view indent = IndentOf(FO, o.Begin);
    std::string text = Lines(a, indent);
    text.pop_back();
    FEdits.push_back({o.Begin, o.End, text.substr(indent.size())});
  }

  void Remove(const TSyntaxNode& o) {
    const auto lines = WholeLines(FO, o).value_or(std::pair{o.Begin, o.End});
    FEdits.push_back({lines.first, lines.second, ""});
  }

  // The children of `a` that differ from those of `b` (null: none), made so
  // in `o`.
  void Merge(const TSyntaxNode* b, const TSyntaxNode& a, const TSyntaxNode& o) {
    const std::optional<std::size_t> bodyStart = LineEnd(FO, o.HeaderEnd);
    if (!bodyStart) {
      // The container's body shares its opening line: it is rewritten whole.
      if (b == nullptr || Span(FB, *b) != Span(FA, a)) Replace(o, a);
      return;
    }
    const TChildIndex before = Index(b), after = Index(&a), original = Index(&o);
    const std::string indent = ChildIndent(o);
    std::size_t insertAt = *bodyStart;  // after the last child of `a` seen in `o`
    for (const TSyntaxNode& ac : a.Children) {
      const TSyntaxNode* bc = Find(before, ac.Key);
      const TSyntaxNode* oc = Find(original, ac.Key);
      const bool changed = bc == nullptr || Span(FB, *bc) != Span(FA, ac);
      if (oc == nullptr) {
        if (changed) FEdits.push_back({insertAt, insertAt, Lines(ac, indent)});
        continue;
      }
      if (changed) {
        if (ac.Kind == TSyntaxNode::Value && oc->Kind == TSyntaxNode::Value)
          FEdits.push_back({oc->ValueBegin, oc->ValueEnd, std::string(FA.substr(ac.ValueBegin, ac.ValueEnd - ac.ValueBegin))});
        else if (ac.Kind == oc->Kind && ac.Kind != TSyntaxNode::Value && ac.Class == oc->Class)
          Merge(bc != nullptr && bc->Kind == ac.Kind ? bc : nullptr, ac, *oc);
        else
          Replace(*oc, ac);
      }
      insertAt = std::max(insertAt, LineEnd(FO, oc->End).value_or(oc->End));
    }
    // What is written no more goes, each copy of it.
    std::unordered_set<std::string_view> gone;
    if (b != nullptr)
      for (const TSyntaxNode& bc : b->Children)
        if (Find(after, bc.Key) == nullptr) gone.insert(bc.Key);
    if (gone.empty()) return;
    for (const TSyntaxNode& oc : o.Children)
      if (gone.count(oc.Key) != 0) Remove(oc);
  }

  std::string_view FO, FB, FA;
  std::vector<TEdit> FEdits;
};

}  // namespace

std::string MergeComponentText(std::string_view original, std::string_view before, std::string_view after) {
  if (before == after) return std::string(original);
  return TTextMerge(original, before, after).Run();
}

}  // namespace quelm

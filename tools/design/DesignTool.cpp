#include "tools/design/DesignTool.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>

#include <quelm/core/Bindings.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/design/uIWSecuReg.h>
#include <quelm/password/uIWChangePasswordDlg.h>
#include <quelm/platform/db/OpenDatabase.h>
#include <quelm/platform/db/PgDS.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/ide/DesignEditors.h>
#include <quelm/platform/ide/DesignIntf.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWControls.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/rtl/DB.h>
#include <quelm/platform/rtl/Streaming.h>
#include <quelm/platform/vcl/Forms.h>
#include <quelm/platform/vcl/TerminalHost.h>
#include <quelm/policy/uIWFormPolicyDlg.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/security/uIWSecDlg.h>

namespace quelm {

namespace {

constexpr int kDone = 0, kFailed = 1, kUsage = 2;

const char* const kUsageText =
    "usage: quelm-design palette\n"
    "       quelm-design components LAYOUT\n"
    "       quelm-design properties LAYOUT COMPONENT [--db DB]\n"
    "       quelm-design verb LAYOUT COMPONENT VERB --db DB [--keys SCRIPT]\n"
    "       quelm-design edit LAYOUT COMPONENT --db DB [--keys SCRIPT]\n"
    "       quelm-design dialog LAYOUT COMPONENT PROPERTY [--db DB] [--keys SCRIPT]\n"
    "       quelm-design set LAYOUT COMPONENT PROPERTY VALUE [--db DB]\n"
    "       quelm-design check LAYOUT --db DB\n"
    "DB is an SQLite file or a PostgreSQL connection string (postgresql://user@host:5432/db\n"
    "or key=value pairs such as \"host=db.example dbname=app\").\n";

struct TUsageError : Exception {
  using Exception::Exception;
};

// The root of a layout loaded for design: a web form of the layout's class
// name whose every handler name answers an event with a stub of the event's
// signature that does nothing (the design host runs no application code).
// The names stay bound, so saving writes them back unchanged.
class TDesignRoot : public TIWAppForm {
 public:
  TDesignRoot(TIWApplication& app, std::string_view className) : TIWAppForm(app, className) {}
  const THandler* FindMethod(std::string_view name, const THandlerType& wanted) const override {
    auto [it, added] = FStubs.try_emplace(LowerCase(name) + '\n' + std::string(wanted.Text));
    if (added) it->second = wanted.Stub();
    return &it->second;
  }

 private:
  mutable std::map<std::string, THandler> FStubs;
};

// The class named by the layout's first "object [Name:] TClass" line.
std::string RootClassName(const std::string& text, const std::string& path) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("object ", 0) != 0) break;
    std::string rest = Trim(t.substr(7));
    if (const auto colon = rest.find(':'); colon != std::string::npos) rest = Trim(rest.substr(colon + 1));
    if (!rest.empty() && rest.find_first_of(" \t") == std::string::npos) return rest;
    break;
  }
  throw TUsageError(path + ": the layout does not begin with \"object Name: TClass\"");
}

struct TOptions {
  std::vector<std::string> Positional;
  std::string Db;
  std::optional<std::string> Keys;
};

TOptions ParseArgs(const std::vector<std::string>& args) {
  TOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--db" || args[i] == "--keys") {
      if (i + 1 >= args.size()) throw TUsageError(args[i] + " needs a value");
      const std::string& value = args[i + 1];
      if (args[i] == "--db") o.Db = value;
      else o.Keys = value;
      ++i;
    } else {
      o.Positional.push_back(args[i]);
    }
  }
  return o;
}

void RegisterStreamedClasses() {
  RegisterSecurityCoreClasses();
  RegisterSQLiteClasses();
  RegisterPgClasses();
  RegisterIWClasses();
  RegisterVCLClasses();
  RegisterSecurityDialogClasses();
  RegisterChangePasswordClasses();
  RegisterFormPolicyDialogClasses();
}

// One layout loaded for design, with its database and design host.
class TSession {
 public:
  TSession(const std::string& layoutPath, const std::string& db, TDesignToolIO& io, const std::optional<std::string>& keys)
      : FPath(layoutPath), FIO(io) {
    std::ifstream in(layoutPath, std::ios::binary);
    if (!in) throw TUsageError(layoutPath + ": cannot read the layout");
    std::ostringstream text;
    text << in.rdbuf();
    // The root is a web form of the layout's class name, which the
    // application (here: a session of our own) owns and frees.
    FApplication = std::make_unique<TIWApplication>();
    FRoot = new TDesignRoot(*FApplication, RootClassName(text.str(), layoutPath));
    FText = text.str();
    try {
      ReadComponentFromText(*FRoot, FText, layoutPath);
    } catch (const EParserError& e) {
      throw TUsageError(e.what());
    }
    if (!db.empty()) ConnectDataSets(db);
    FRead = WriteComponentToText(*FRoot);
    if (keys) FKeys = std::make_unique<TScriptKeySource>(*keys);
    else if (io.Keys == nullptr) FKeys = std::make_unique<TStreamKeySource>(io.In);
    FHost = std::make_unique<TTerminalHost>(FKeys ? *FKeys : *io.Keys, io.Out, io.Interactive && !keys, io.ScreenRows);
    Register(FRegistry);
    FDesigner = std::make_unique<TDesigner>(*FRoot, FRegistry, *FHost, io.Launcher);
  }

  TComponent& Component(const std::string& name) const {
    TComponent* c = FRoot->FindComponent(name);
    if (c == nullptr) throw TUsageError("No component named '" + name + "' in " + FPath);
    return *c;
  }
  TComponent& Root() const { return *FRoot; }
  TDesigner& Designer() const { return *FDesigner; }
  const TDesignRegistry& Registry() const { return FRegistry; }

  // The editor of the property at `path` ("UserBindary.UserNameField") of `c`.
  std::unique_ptr<TPropertyEditor> Property(TComponent& c, const std::string& path) const {
    TPersistent* owner = &c;
    std::string rest = path;
    for (std::size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1)) {
      const TPropInfo* p = owner->ClassInfo().FindProp(rest.substr(0, dot));
      if (p == nullptr || p->Kind != TPropKind::Object || !p->GetObject) throw TUsageError("No property " + path);
      owner = p->GetObject(*owner);
    }
    const TPropInfo* p = owner->ClassInfo().FindProp(rest);
    if (p == nullptr) throw TUsageError("No property " + path + " on " + c.Name());
    return FRegistry.GetPropertyEditor(*FDesigner, {owner}, *p);
  }

  // Opens the database `db` names (the tool never makes one: a mistyped path
  // is an error) and gives its connection to every dataset of the layout,
  // each of which must be of that store's class. Errors name the database by
  // its description, never by the setting, which may hold a password.
  void ConnectDataSets(const std::string& db) {
    try {
      FConnection = OpenDatabase(db, {.CreateIfMissing = false});
    } catch (const EDatabaseError& e) {
      throw TUsageError(e.what());
    }
    auto sqlite = std::dynamic_pointer_cast<TSQLiteConnection>(FConnection);
    auto pg = std::dynamic_pointer_cast<TPgConnection>(FConnection);
    for (int i = 0; i < FRoot->ComponentCount(); ++i) {
      TComponent* c = FRoot->Components(i);
      auto* sqliteDs = dynamic_cast<TSQLiteDataSet*>(c);
      auto* pgDs = dynamic_cast<TPgDataSet*>(c);
      if (sqliteDs != nullptr && sqlite) sqliteDs->SetConnection(sqlite);
      else if (pgDs != nullptr && pg) pgDs->SetConnection(pg);
      else if (sqliteDs != nullptr || pgDs != nullptr)
        throw TUsageError(c->Name() + " is a " + c->ClassName() + ", but " + FConnection->Description() +
                          " is opened by a " + (pg ? "TPgDataSet" : "TSQLiteDataSet") + ".");
    }
  }

  // Writes the layout back when the designer was told of a change and a
  // value differs from what was read (a cancelled window changes none). The
  // changes are made in the layout's own text, so its comments, order and
  // spelling stay as they were.
  void SaveIfModified() {
    if (FDesigner->ModifiedCount() == 0) return;
    const std::string now = WriteComponentToText(*FRoot);
    if (now == FRead) return;
    const std::string tmp = FPath + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << MergeComponentText(FText, FRead, now);
      if (!out.flush()) throw Exception(tmp + ": cannot write the layout");
    }
    std::filesystem::rename(tmp, FPath);
    FIO.Out << "Saved " << FPath << ".\n";
  }

 private:
  std::string FPath;
  std::string FText;  // the layout as read
  std::string FRead;  // its components as written once read and connected
  TDesignToolIO& FIO;
  std::unique_ptr<TIWApplication> FApplication;
  TIWAppForm* FRoot = nullptr;  // owned by FApplication
  std::shared_ptr<TDBConnection> FConnection;
  std::unique_ptr<TKeySource> FKeys;
  std::unique_ptr<TTerminalHost> FHost;
  TDesignRegistry FRegistry;
  std::unique_ptr<TDesigner> FDesigner;
};

void Need(const TOptions& o, std::size_t count) {
  if (o.Positional.size() != count) throw TUsageError("wrong number of arguments");
}

int Palette(TDesignToolIO& io) {
  TDesignRegistry ide;
  Register(ide);
  for (const TPalettePage& page : ide.Palette()) {
    io.Out << page.Name << "\n";
    for (const TClassInfo* cls : page.Classes) {
      const std::string image = UpperCase(cls->ClassName);
      const TResourceData* res = FindResource(image);
      io.Out << "  " << cls->ClassName << "  (palette image " << image;
      if (res != nullptr) {
        const TBitmapInfo b = ReadBitmapInfo(res->Bytes());
        io.Out << ", " << b.Width << "x" << b.Height << ", " << b.ColorsUsed << " colours";
      }
      io.Out << ")\n";
    }
  }
  return kDone;
}

int Components(const TOptions& o, TDesignToolIO& io) {
  Need(o, 2);
  TSession s(o.Positional[1], o.Db, io, o.Keys);
  for (int i = 0; i < s.Root().ComponentCount(); ++i) {
    TComponent& c = *s.Root().Components(i);
    const TComponentEditorClass* e = s.Registry().FindComponentEditor(c.ClassInfo());
    io.Out << c.Name() << ": " << c.ClassName();
    if (e != nullptr) {
      auto editor = e->Create(c, s.Designer());
      io.Out << "  [" << e->Name << "]";
      for (int v = 0; v < editor->GetVerbCount(); ++v) io.Out << "  verb " << v << ": " << editor->GetVerb(v);
    }
    io.Out << "\n";
  }
  return kDone;
}

void ListProperty(TPropertyEditor& e, const std::string& indent, TDesignToolIO& io, const TDesignRegistry& registry) {
  const TPropertyAttributes a = e.GetAttributes();
  std::string editorName;
  if (const TPropertyEditorClass* cls = registry.FindPropertyEditor(e.GetComponent(0)->ClassInfo(), e.PropInfo()))
    editorName = cls->Name;
  else editorName = DefaultPropertyEditorName(e.PropInfo());
  std::string value;
  try {
    value = e.GetValue();
  } catch (const std::exception& ex) {
    value = std::string("(error: ") + ex.what() + ")";
  }
  std::string line = indent + e.GetName();
  line += std::string(line.size() < 34 ? 34 - line.size() : 1, ' ') + value;
  line += std::string(line.size() < 62 ? 62 - line.size() : 1, ' ') + editorName;
  if (a.Has(TPropertyAttribute::paDialog)) line += " [...]";
  io.Out << line << "\n";
  if (a.Has(TPropertyAttribute::paValueList)) {
    std::vector<std::string> values;
    try {
      e.GetValues([&](const std::string& v) { values.push_back(v); });
    } catch (const std::exception& ex) {
      io.Out << indent << "  values: (error: " << ex.what() << ")\n";
    }
    if (a.Has(TPropertyAttribute::paSortList)) std::sort(values.begin(), values.end());
    if (!values.empty()) {
      std::string joined;
      for (const auto& v : values) joined += (joined.empty() ? "" : ", ") + v;
      io.Out << indent << "  values: " << joined << "\n";
    }
  }
  if (a.Has(TPropertyAttribute::paSubProperties))
    e.GetProperties([&](std::unique_ptr<TPropertyEditor> sub) { ListProperty(*sub, indent + "  ", io, registry); });
}

int Properties(const TOptions& o, TDesignToolIO& io) {
  Need(o, 3);
  TSession s(o.Positional[1], o.Db, io, o.Keys);
  TComponent& c = s.Component(o.Positional[2]);
  io.Out << c.Name() << ": " << c.ClassName() << "\n";
  for (auto& e : s.Registry().GetPropertyEditors(s.Designer(), {&c})) ListProperty(*e, "  ", io, s.Registry());
  return kDone;
}

int Verb(const TOptions& o, TDesignToolIO& io) {
  Need(o, 4);
  TSession s(o.Positional[1], o.Db, io, o.Keys);
  auto editor = s.Registry().GetComponentEditor(s.Component(o.Positional[2]), s.Designer());
  const std::string& wanted = o.Positional[3];
  int index = -1;
  for (int v = 0; v < editor->GetVerbCount(); ++v)
    if (editor->GetVerb(v) == wanted || std::to_string(v) == wanted) index = v;
  if (index < 0) throw TUsageError("No verb '" + wanted + "' on " + o.Positional[2]);
  editor->ExecuteVerb(index);
  s.SaveIfModified();
  return kDone;
}

int Edit(const TOptions& o, TDesignToolIO& io) {
  Need(o, 3);
  TSession s(o.Positional[1], o.Db, io, o.Keys);
  s.Registry().GetComponentEditor(s.Component(o.Positional[2]), s.Designer())->Edit();
  s.SaveIfModified();
  return kDone;
}

int Dialog(const TOptions& o, TDesignToolIO& io) {
  Need(o, 4);
  TSession s(o.Positional[1], o.Db, io, o.Keys);
  auto e = s.Property(s.Component(o.Positional[2]), o.Positional[3]);
  if (!e->GetAttributes().Has(TPropertyAttribute::paDialog))
    throw TUsageError(o.Positional[3] + " has no dialog");
  e->Edit();
  s.SaveIfModified();
  return kDone;
}

// A field-name property `here` that is set must name a field of its
// binding's dataset (compared as field lookups compare, without regard to
// ASCII case). Raises Exception when it does not; an unwired binding passes
// (the editors' checks report it).
void CheckFieldName(TzelDataFieldProperty& field, const std::string& here) {
  const std::string value = field.GetValue();
  if (value.empty()) return;
  const TzelBindary* binding = dynamic_cast<const TzelBindary*>(field.GetComponent(0));
  const TDataSet* ds = binding != nullptr ? binding->FindDataSet() : nullptr;
  if (ds == nullptr) return;
  TStringList names;
  try {
    field.GetValueList(names);
  } catch (const std::exception& e) {
    throw Exception(here + ": the dataset " + ds->Name() + " cannot list its fields: " + e.what());
  }
  if (names.Count() == 0)
    throw Exception(here + ": the dataset " + ds->Name() + " has no fields (is its table missing?)");
  if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return SameText(n, value); }))
    throw Exception(here + " names the field '" + value + "', which the dataset " + ds->Name() + " does not have.");
}

// Every field-name property of `obj` and its sub-objects: CheckFieldName.
void CheckFieldNames(TSession& s, TPersistent& obj, const std::string& path) {
  for (const TPropInfo* prop : obj.ClassInfo().AllProps()) {
    const std::string here = path + "." + prop->Name;
    if (prop->Kind == TPropKind::Object && prop->GetObject) {
      if (TPersistent* sub = prop->GetObject(obj)) CheckFieldNames(s, *sub, here);
      continue;
    }
    if (prop->Kind != TPropKind::String) continue;
    auto editor = s.Registry().GetPropertyEditor(s.Designer(), {&obj}, *prop);
    if (auto* field = dynamic_cast<TzelDataFieldProperty*>(editor.get())) CheckFieldName(*field, here);
  }
}

// A dialog of the palette must name what its Execute works on; the messages
// are those Execute raises.
void CheckDialog(const TComponent& c) {
  static const std::pair<const char*, const char*> kNeeded[] = {
      {"SecurityManager", "You must specify a Security Controller"},
      {"FormPolicy", "You must specify a FormPolicy."},
  };
  for (const auto& [name, message] : kNeeded) {
    const TPropInfo* p = c.ClassInfo().FindProp(name);
    if (p != nullptr && p->Kind == TPropKind::Component && p->GetObject && p->GetObject(c) == nullptr)
      throw Exception(message);
  }
}

// One event of the layout bound to a handler: where ("btOK.OnClick"), the
// handler's name and the signature the event needs.
struct TBoundEvent {
  std::string Where;
  std::string Handler;
  const THandlerType* Type;
};

void CollectBoundEvents(const TPersistent& obj, const std::string& path, std::vector<TBoundEvent>& out) {
  for (const TPropInfo* prop : obj.ClassInfo().AllProps()) {
    const std::string here = path + "." + prop->Name;
    if (prop->Kind == TPropKind::Object && prop->GetObject) {
      if (const TPersistent* sub = prop->GetObject(obj)) CollectBoundEvents(*sub, here, out);
    } else if (prop->Kind == TPropKind::Event && prop->GetEventName && prop->Handler != nullptr) {
      std::string name = prop->GetEventName(obj);
      if (!name.empty()) out.push_back({here, std::move(name), prop->Handler});
    }
  }
}

// The handlers the layout's events name: no name may stand for handlers of
// two signatures, and when the layout's form class is one the tool knows (a
// page of the library, whose layout an application may replace with its
// own), each must be a handler the class offers, of the event's signature.
// Returns whether the class was known; raises Exception naming the first
// event that fails.
bool CheckHandlers(const TComponent& root) {
  std::vector<TBoundEvent> bound;
  CollectBoundEvents(root, root.Name(), bound);
  for (int i = 0; i < root.ComponentCount(); ++i) {
    const TComponent& c = *root.Components(i);
    CollectBoundEvents(c, c.Name(), bound);
  }
  if (const TClassInfo* cls = FindClass(root.ClassName()); cls != nullptr && cls->OffersHandlers()) {
    for (const TBoundEvent& e : bound) {
      const THandlerInfo* h = cls->FindHandler(e.Handler);
      if (h == nullptr)
        throw Exception(e.Where + " names the handler '" + e.Handler + "', which " + cls->ClassName +
                        " does not offer.");
      if (h->Type != e.Type)
        throw Exception(e.Where + " names the handler '" + e.Handler + "', which " + cls->ClassName + " offers as " +
                        std::string(h->Type->Text) + ", not as " + std::string(e.Type->Text) + ".");
    }
    return true;
  }
  std::map<std::string, const TBoundEvent*> first;
  for (const TBoundEvent& e : bound) {
    const TBoundEvent*& seen = first[LowerCase(e.Handler)];
    if (seen == nullptr) seen = &e;
    else if (seen->Type != e.Type)
      throw Exception(seen->Where + " and " + e.Where + " name the handler '" + e.Handler +
                      "', which cannot be both " + std::string(seen->Type->Text) + " and " + std::string(e.Type->Text) +
                      ".");
  }
  return false;
}

bool OnPalette(const TDesignRegistry& registry, const TComponent& c) {
  for (const TPalettePage& page : registry.Palette())
    for (const TClassInfo* cls : page.Classes)
      if (c.InheritsFrom(*cls)) return true;
  return false;
}

int Set(const TOptions& o, TDesignToolIO& io) {
  Need(o, 5);
  TSession s(o.Positional[1], o.Db, io, o.Keys);
  auto e = s.Property(s.Component(o.Positional[2]), o.Positional[3]);
  e->SetValue(o.Positional[4]);
  // With the database at hand, a field name is checked before it is kept.
  if (auto* field = dynamic_cast<TzelDataFieldProperty*>(e.get()); field != nullptr && !o.Db.empty())
    CheckFieldName(*field, o.Positional[2] + "." + o.Positional[3]);
  io.Out << o.Positional[2] << "." << o.Positional[3] << " = " << e->GetValue() << "\n";
  s.SaveIfModified();
  return kDone;
}

int Check(const TOptions& o, TDesignToolIO& io) {
  Need(o, 2);
  if (o.Db.empty()) throw TUsageError("check needs --db");
  TSession s(o.Positional[1], o.Db, io, o.Keys);
  int checked = 0;
  for (int i = 0; i < s.Root().ComponentCount(); ++i) {
    TComponent& c = *s.Root().Components(i);
    const TComponentEditorClass* cls = s.Registry().FindComponentEditor(c.ClassInfo());
    if (cls == nullptr && !OnPalette(s.Registry(), c)) continue;
    const std::string& by = cls != nullptr ? cls->Name : c.ClassName();
    try {
      if (cls != nullptr) {
        // A verb index past the last runs an editor's checks and nothing else.
        auto editor = cls->Create(c, s.Designer());
        editor->ExecuteVerb(editor->GetVerbCount());
      } else {
        CheckDialog(c);
      }
    } catch (const std::exception& e) {
      io.Out << c.Name() << " (" << by << "): FAILED\n";
      io.Err << e.what() << "\n";
      return kFailed;
    }
    io.Out << c.Name() << " (" << by << "): ok\n";
    ++checked;
  }
  // Then the field names the bindings give, against the database.
  for (int i = 0; i < s.Root().ComponentCount(); ++i) {
    TComponent& c = *s.Root().Components(i);
    if (!c.InheritsFrom(TzelSecurityManager::StaticClassInfo())) continue;
    try {
      CheckFieldNames(s, c, c.Name());
    } catch (const std::exception& e) {
      io.Out << c.Name() << " field names: FAILED\n";
      io.Err << e.what() << "\n";
      return kFailed;
    }
    io.Out << c.Name() << " field names: ok\n";
  }
  // Then the handlers its events name; reported when the form class is one
  // whose handlers the tool knows, or when they fail.
  const std::string rootName = s.Root().Name().empty() ? s.Root().ClassName() : s.Root().Name();
  try {
    if (CheckHandlers(s.Root())) io.Out << rootName << " handlers (" << s.Root().ClassName() << "): ok\n";
  } catch (const std::exception& e) {
    io.Out << rootName << " handlers: FAILED\n";
    io.Err << e.what() << "\n";
    return kFailed;
  }
  io.Out << checked << (checked == 1 ? " component" : " components") << " checked.\n";
  return kDone;
}

}  // namespace

int RunDesignTool(const std::vector<std::string>& args, TDesignToolIO io) {
  try {
    RegisterStreamedClasses();
    const TOptions o = ParseArgs(args);
    const std::string command = o.Positional.empty() ? "" : o.Positional[0];
    if (command == "palette") return Palette(io);
    if (command == "components") return Components(o, io);
    if (command == "properties") return Properties(o, io);
    if (command == "verb") return Verb(o, io);
    if (command == "edit") return Edit(o, io);
    if (command == "dialog") return Dialog(o, io);
    if (command == "set") return Set(o, io);
    if (command == "check") return Check(o, io);
    if (command == "help" || command == "--help") {
      io.Out << kUsageText;
      return kDone;
    }
    throw TUsageError(command.empty() ? "no command" : "unknown command '" + command + "'");
  } catch (const TUsageError& e) {
    io.Err << "quelm-design: " << e.what() << "\n" << kUsageText;
    return kUsage;
  } catch (const std::exception& e) {
    io.Err << e.what() << "\n";
    return kFailed;
  }
}

}  // namespace quelm

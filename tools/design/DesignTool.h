// quelm-design: the command-line design host with which an application
// builder works on the security components of a layout, as an IDE would.
//
// A layout is an application's web form layout (any form class name) on
// which the security manager, its data sources and datasets (a dataset names
// its table by TableName), form policies and the dialog components are placed
// beside the form's controls. Its event handlers are bound to stubs of their
// events' signatures that do nothing and are written back by name. `--db DB` is the database those
// datasets open: an SQLite file, which must exist, for TSQLiteDataSet, or a
// PostgreSQL connection string (see OpenDatabase) for TPgDataSet. Nothing
// the tool writes shows the setting's password.
//
//   quelm-design palette
//   quelm-design components LAYOUT
//   quelm-design properties LAYOUT COMPONENT [--db DB]
//   quelm-design verb LAYOUT COMPONENT VERB --db DB [--keys SCRIPT]
//   quelm-design edit LAYOUT COMPONENT --db DB [--keys SCRIPT]
//   quelm-design dialog LAYOUT COMPONENT PROPERTY [--db DB] [--keys SCRIPT]
//   quelm-design set LAYOUT COMPONENT PROPERTY VALUE [--db DB]
//   quelm-design check LAYOUT --db DB
//
// Verbs, double-clicks (edit) and dialog buttons show their windows drawn as
// text, worked by keys from the terminal or from --keys; what they change is
// written back to the layout when the designer was told of a change and a
// value differs, by editing the layout's text in place (its comments and
// order stay). `set` with --db refuses a field name that the binding's
// dataset does not have. A layout nested deeper than kMaxTextNesting (100)
// levels is refused as unreadable. `check`
// runs every component editor's checks (a verb index past the last) and
// checks that each dialog of the palette names its security manager or form
// policy, then checks that each field-name property that is set names a
// field of its binding's dataset, then the handlers the layout's events
// name: against those the layout's form class offers when it is one the
// tool knows (a page of the library), else only that no name stands for
// handlers of two signatures. Exit
// status: 0 done, 1 a check or an editor failed (its message on stderr), 2 a
// usage error or an unreadable layout or database.
//
// Thread safety: one call at a time. Lifetime: everything lives for the call.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace quelm {

class TShellLauncher;
class TKeySource;

struct TDesignToolIO {
  std::istream& In;
  std::ostream& Out;
  std::ostream& Err;
  TShellLauncher& Launcher;
  // Clear the screen between frames (an interactive terminal).
  bool Interactive = false;
  // The terminal's height in lines: a window's frame is kept within it, its
  // trees scrolling.
  int ScreenRows = 24;
  // Where keys come from when --keys is not given; null: decoded from In.
  TKeySource* Keys = nullptr;
};

// Runs one command; `args` excludes the program name. Returns the exit status.
int RunDesignTool(const std::vector<std::string>& args, TDesignToolIO io);

}  // namespace quelm

// quelm-design: the command-line design host with which an application
// builder works on the security components of a layout, as an IDE would.
//
// A layout here is a streamed data module: any root class name, holding the
// security manager, its data sources and datasets (a dataset names its table
// by TableName), form policies, the dialog components and the controls that
// policies govern. `--db FILE` is the SQLite database those datasets open.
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
// written back to the layout when the designer was told of a change. Exit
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

struct TDesignToolIO {
  std::istream& In;
  std::ostream& Out;
  std::ostream& Err;
  TShellLauncher& Launcher;
  // Clear the screen between frames (an interactive terminal).
  bool Interactive = false;
};

// Runs one command; `args` excludes the program name. Returns the exit status.
int RunDesignTool(const std::vector<std::string>& args, TDesignToolIO io);

}  // namespace quelm

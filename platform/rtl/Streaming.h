// Streaming of published properties to a readable text form and back.
//
// The text form, as written and as read (blank lines and '#' comments are
// ignored; indentation is free):
//
//   object MainForm: TMainForm          # the root; "object TMainForm" also works
//     Title = "Employees"               # text: C-style escapes \" \\ \n \t \uXXXX
//     Width = 640                       # integer
//     Ratio = 1.5                       # float
//     Visible = false                   # boolean: true / false
//     Align = alTop                     # enumeration: one of the names
//     Anchors = [akLeft, akRight]       # set: some of the names, [] for none
//     DataSource = dsUsers              # component reference by name, or nil
//     OnCreate = MainFormCreate         # event: the name of a method of the root
//     Lines = ("one", "two")            # string list
//     UserBindary {                     # owned sub-object: its properties
//       UserNameField = "UserName"
//     }
//     Policies [                        # owned collection: its items in order
//       item
//         PolicyName = "Admin"
//       end
//     ]
//     object Panel1: TIWRegion          # an owned component, nested in its parent
//       Left = 24
//       object Button1: TIWButton
//         Caption = "OK"
//       end
//     end
//   end
//
// A property whose value equals its default, and one marked not stored, is
// not written. Every parse error is an EParserError with line and column.
//
// Objects, sub-objects and collection items nest at most kMaxTextNesting
// levels deep (the root is level 1); deeper text is refused with an
// EParserError at the first object past the limit, so that no text can
// exhaust the reader's stack. Reading and writing take time in proportion to
// the length of the text, however many components a form holds.
//
// Thread safety: the functions touch only the components passed in.
#pragma once

#include <string>
#include <string_view>

namespace quelm {

class TComponent;

inline constexpr int kMaxTextNesting = 100;

// The text form of `root`, its stored properties and the components it owns.
std::string WriteComponentToText(const TComponent& root);

// Reads `text` into `root`, which must already exist and be of the root
// object's class (or a descendant). Nested objects are created through the
// class registry with `root` as their owner, or reused when `root` already owns
// a component of that name; component references are resolved once the whole
// text is read; events are bound to the methods registered on `root`. After
// reading, Loaded() is called on every component read, children first.
// `sourceName` prefixes error messages (a resource or file name).
void ReadComponentFromText(TComponent& root, std::string_view text, std::string_view sourceName = {});

// `original`, a text that was read into components, with the edits made in
// place that turned `before` into `after` (both written by
// WriteComponentToText: before and after the components were changed), so
// that its comments, blank lines, order and spelling survive: a changed
// value is replaced where it stands; a property that is no longer written
// (back to its default) loses its line; a new property or object goes after
// the last of its neighbours in `after` that `original` has. Objects are
// matched by name, properties by name and collection items by position; a
// piece whose kind or class changed, and a container that opens and closes
// on one line, is rewritten whole. Returns `original` itself when `before`
// equals `after`. Raises EParserError when a text is not well formed.
std::string MergeComponentText(std::string_view original, std::string_view before, std::string_view after);

}  // namespace quelm

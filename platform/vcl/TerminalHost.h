// A modal host that draws a form as text on a terminal and works it by keys.
//
// Each frame lists the form's visible controls from top to bottom (then left
// to right): labels as text, edits as [text], buttons as < Caption >, trees
// as indented node lists with [+]/[-] for collapsed and expanded nodes and
// '*' before the selected node. "=>" marks the control that has the focus.
// A frame fits the screen's rows: when the trees' nodes do not, each tree
// shows a window of them that scrolls to keep its selected node in view,
// with a line saying how many more lie above and below; the focused tree's
// window is the largest.
//
// Keys: Tab / Shift-Tab move the focus; Up and Down select in a tree, Right
// and Left expand and collapse the selected node; Enter presses the focused
// button or clickable label, and elsewhere the form's default button; Space
// presses the focused button too; Escape presses the cancel button, or closes
// the form with mrCancel; typed characters and Backspace edit the focused
// edit. The end of the input closes the form with mrCancel, so a script that
// runs out never hangs.
//
// Keys come as the bytes a terminal sends (ESC [ A for Up, ...), or as a
// script written with names in angle brackets: "<Tab><Down>Admins<Enter>"
// (names: Tab, BackTab, Up, Down, Left, Right, Enter, Space, Esc, Backspace;
// "<<" stands for a literal '<').
//
// Thread safety: none; one host draws for one thread. Lifetime: the host
// holds references to its key source and output, which must outlive it.
#pragma once

#include <deque>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <quelm/platform/vcl/Forms.h>

namespace quelm {

class TTreeNode;
class TTreeView;

struct TKey {
  enum TKind { Char, Tab, BackTab, Up, Down, Left, Right, Enter, Space, Escape, Backspace };
  TKind Kind = Char;
  char Ch = 0;  // for Char: one byte of UTF-8 text
  friend bool operator==(const TKey&, const TKey&) = default;
};

class TKeySource {
 public:
  virtual ~TKeySource() = default;
  // The next key, or nothing at the end of the input.
  virtual std::optional<TKey> Next() = 0;
};

// Decodes the bytes a terminal sends.
class TStreamKeySource : public TKeySource {
 public:
  explicit TStreamKeySource(std::istream& in) : FIn(in) {}
  std::optional<TKey> Next() override;

 private:
  std::istream& FIn;
};

// Decodes keys read from a terminal's file descriptor (in raw mode). An
// Escape followed by nothing within `escapeWaitMs` is the Escape key; one
// followed at once by '[' starts an arrow or Shift-Tab sequence.
class TTerminalKeySource : public TKeySource {
 public:
  explicit TTerminalKeySource(int fd, int escapeWaitMs = 50) : FFd(fd), FWaitMs(escapeWaitMs) {}
  std::optional<TKey> Next() override;

 private:
  int ReadByte(bool wait);  // -1 at the end of input (or, without `wait`, when nothing came in time)
  int FFd;
  int FWaitMs;
};

// Keys from a script in the notation above. Raises Exception naming an
// unknown key name or an unclosed '<'.
class TScriptKeySource : public TKeySource {
 public:
  explicit TScriptKeySource(std::string_view script);
  std::optional<TKey> Next() override;

 private:
  std::deque<TKey> FKeys;
};

class TTerminalHost : public TModalHost {
 public:
  static constexpr int kDefaultScreenRows = 24;
  // `clearScreen` starts every frame by clearing the terminal (for a real
  // terminal); otherwise frames follow one another, separated by a blank line.
  // `screenRows` is the terminal's height in lines.
  TTerminalHost(TKeySource& keys, std::ostream& out, bool clearScreen = false, int screenRows = kDefaultScreenRows)
      : FKeys(keys), FOut(out), FClear(clearScreen), FScreenRows(screenRows) {}
  void RunModal(TForm& form) override;

  // The text of one frame of `form` with `focus` focused (null: none), at
  // most the screen's rows high unless the controls other than trees take
  // more. A tree's window starts where the previous frame of the same tree
  // left it, moved as little as keeps the selection in view.
  std::string DrawFrame(const TForm& form, const TControl* focus);

 private:
  // The first of `nodes` (the tree's visible nodes) that a window of `rows`
  // lines shows.
  std::size_t ScrollTop(const TTreeView& tree, const std::vector<TTreeNode*>& nodes, std::size_t rows);

  TKeySource& FKeys;
  std::ostream& FOut;
  bool FClear;
  int FScreenRows;
  std::map<const TTreeView*, std::size_t> FTreeTop;  // of the form being shown
};

}  // namespace quelm

#include <quelm/platform/vcl/TerminalHost.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <ostream>

#include <quelm/platform/vcl/ComCtrls.h>

namespace quelm {

// ---------------------------------------------------------------------------
// Key sources

namespace {

// One key from its first byte; `next(wait)` gives the following byte, or -1
// (with wait false: when none follows at once).
template <class NextByte>
TKey DecodeKey(int c, NextByte next) {
  switch (c) {
    case '\t': return TKey{TKey::Tab};
    case '\r':
    case '\n': return TKey{TKey::Enter};
    case ' ': return TKey{TKey::Space};
    case 0x7f:
    case '\b': return TKey{TKey::Backspace};
    case 0x1b: {
      if (next(false) != '[') return TKey{TKey::Escape};
      switch (next(true)) {
        case 'A': return TKey{TKey::Up};
        case 'B': return TKey{TKey::Down};
        case 'C': return TKey{TKey::Right};
        case 'D': return TKey{TKey::Left};
        case 'Z': return TKey{TKey::BackTab};
        default: return TKey{TKey::Escape};  // an unknown sequence: treated as Escape
      }
    }
    default: return TKey{TKey::Char, static_cast<char>(c)};
  }
}

}  // namespace

std::optional<TKey> TStreamKeySource::Next() {
  const int c = FIn.get();
  if (c == std::char_traits<char>::eof()) return std::nullopt;
  return DecodeKey(c, [&](bool wait) {
    if (!wait && FIn.peek() != '[') return -1;
    const int n = FIn.get();
    return n == std::char_traits<char>::eof() ? -1 : n;
  });
}

int TTerminalKeySource::ReadByte(bool wait) {
  if (!wait) {
    pollfd p{FFd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, FWaitMs)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return -1;
  }
  unsigned char b = 0;
  ssize_t n;
  while ((n = read(FFd, &b, 1)) < 0 && errno == EINTR) {
  }
  return n == 1 ? b : -1;
}

std::optional<TKey> TTerminalKeySource::Next() {
  const int c = ReadByte(true);
  if (c < 0) return std::nullopt;
  return DecodeKey(c, [&](bool wait) { return ReadByte(wait); });
}

TScriptKeySource::TScriptKeySource(std::string_view script) {
  static const std::pair<const char*, TKey::TKind> kNames[] = {
      {"tab", TKey::Tab},     {"backtab", TKey::BackTab}, {"up", TKey::Up},       {"down", TKey::Down},
      {"left", TKey::Left},   {"right", TKey::Right},     {"enter", TKey::Enter}, {"space", TKey::Space},
      {"esc", TKey::Escape},  {"backspace", TKey::Backspace}};
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (c != '<') {
      FKeys.push_back(c == ' ' ? TKey{TKey::Space} : TKey{TKey::Char, c});
      continue;
    }
    if (i + 1 < script.size() && script[i + 1] == '<') {
      FKeys.push_back(TKey{TKey::Char, '<'});
      ++i;
      continue;
    }
    const std::size_t close = script.find('>', i);
    if (close == std::string_view::npos) throw Exception("Key script: '<' without '>' at position " + std::to_string(i + 1));
    const std::string name = LowerCase(script.substr(i + 1, close - i - 1));
    auto it = std::find_if(std::begin(kNames), std::end(kNames), [&](const auto& n) { return name == n.first; });
    if (it == std::end(kNames)) throw Exception("Key script: unknown key <" + std::string(script.substr(i + 1, close - i - 1)) + ">");
    FKeys.push_back(TKey{it->second});
    i = close;
  }
}

std::optional<TKey> TScriptKeySource::Next() {
  if (FKeys.empty()) return std::nullopt;
  TKey k = FKeys.front();
  FKeys.pop_front();
  return k;
}

// ---------------------------------------------------------------------------
// Drawing

namespace {

std::vector<TControl*> InReadingOrder(const TForm& form) {
  std::vector<TControl*> controls;
  for (TControl* c : form.Controls())
    if (c->Visible()) controls.push_back(c);
  // Bottom-aligned controls (a button strip's bevel) sit below the rest.
  auto top = [&](const TControl* c) { return c->Align() == TAlign::alBottom ? form.ClientHeight() - c->Height() : c->Top(); };
  std::stable_sort(controls.begin(), controls.end(), [&](const TControl* a, const TControl* b) {
    return top(a) != top(b) ? top(a) < top(b) : a->Left() < b->Left();
  });
  return controls;
}

// Rows a tree keeps when others take the room: its selection and a node on
// either side.
constexpr std::size_t kMinTreeRows = 3;

void DrawNode(std::string& out, const TTreeNode& n, const std::string& margin) {
  out += margin;
  out += n.Selected() ? " * " : "   ";
  out += std::string(static_cast<std::size_t>(n.Level()) * 2, ' ');
  out += n.HasChildren() ? (n.Expanded() ? "[-] " : "[+] ") : "    ";
  out += n.Text();
  out += '\n';
}

// The label that heads a tree: at the tree's left edge, just above it.
const TLabel* HeadingOf(const std::vector<TControl*>& controls, const TTreeView& tree) {
  for (const TControl* c : controls)
    if (const auto* l = dynamic_cast<const TLabel*>(c);
        l != nullptr && l->Left() == tree.Left() && l->Top() < tree.Top() && tree.Top() - l->Top() <= 24)
      return l;
  return nullptr;
}

// The lines of a frame: fixed text, or a tree's rows.
struct TFramePart {
  std::string Text;
  const TTreeView* Tree = nullptr;
  std::vector<TTreeNode*> Nodes;  // a tree's visible nodes
  std::size_t Rows = 0;           // how many lines the tree gets
};

// Shares `room` lines among the trees: each gets what it shows when all
// fit; otherwise each keeps kMinTreeRows, the focused tree takes what it
// needs of the rest, and the others share what remains in order.
void ShareRows(std::vector<TFramePart*>& trees, std::size_t room, const TControl* focus) {
  auto need = [](const TFramePart* t) { return std::max<std::size_t>(1, t->Nodes.size()); };
  std::size_t all = 0;
  for (TFramePart* t : trees) all += need(t);
  std::size_t left = room;
  for (TFramePart* t : trees) {
    t->Rows = all <= room ? need(t) : std::min(need(t), kMinTreeRows);
    left -= std::min(left, t->Rows);
  }
  if (all <= room) return;
  std::stable_partition(trees.begin(), trees.end(), [&](const TFramePart* t) { return t->Tree == focus; });
  for (TFramePart* t : trees) {
    const std::size_t more = std::min(left, need(t) - t->Rows);
    t->Rows += more;
    left -= more;
  }
}

}  // namespace

std::string TTerminalHost::DrawFrame(const TForm& form, const TControl* focus) {
  const std::string title = " " + form.Caption() + " ";
  const std::size_t width = std::max<std::size_t>(60, title.size() + 6);
  const std::vector<TControl*> controls = InReadingOrder(form);
  std::vector<const TLabel*> headings;
  for (const TControl* c : controls)
    if (const auto* t = dynamic_cast<const TTreeView*>(c))
      if (const TLabel* h = HeadingOf(controls, *t)) headings.push_back(h);
  std::vector<TFramePart> parts;
  auto text = [&]() -> std::string& {
    if (parts.empty() || parts.back().Tree != nullptr) parts.emplace_back();
    return parts.back().Text;
  };
  for (const TControl* c : controls) {
    const std::string margin = c == focus ? "=> " : "   ";
    if (std::find(headings.begin(), headings.end(), c) != headings.end()) continue;
    if (const auto* l = dynamic_cast<const TLabel*>(c)) {
      if (!l->Caption().empty()) text() += margin + l->Caption() + (l->OnClick() ? "  (Enter opens)" : "") + "\n";
    } else if (const auto* b = dynamic_cast<const TButton*>(c)) {
      text() += margin + "< " + b->Caption() + " >" + (b->Enabled() ? "" : " (disabled)") + (b->Default() ? " (default)" : "") + "\n";
    } else if (const auto* e = dynamic_cast<const TEdit*>(c)) {
      text() += margin + e->Name() + ": [" + e->Text() + (c == focus ? "_" : "") + "]\n";
    } else if (const auto* t = dynamic_cast<const TTreeView*>(c)) {
      const TLabel* heading = HeadingOf(controls, *t);
      text() += margin + (heading != nullptr ? heading->Caption() : t->Name()) + ":\n";
      TFramePart& tree = parts.emplace_back();
      tree.Tree = t;
      tree.Nodes = t->VisibleNodes();
    } else if (const auto* bv = dynamic_cast<const TBevel*>(c)) {
      if (bv->Shape() == TBevelShape::bsTopLine || bv->Shape() == TBevelShape::bsBottomLine)
        text() += "   " + std::string(width - 4, '-') + "\n";
    } else if (const auto* img = dynamic_cast<const TImage*>(c)) {
      text() += "   [picture " + img->Picture() + "]\n";
    }
  }

  // The title, the bottom edge and the keys' line, then the fixed text:
  // what is left of the screen is the trees'.
  std::size_t fixed = 3;
  std::vector<TFramePart*> trees;
  for (TFramePart& p : parts) {
    fixed += static_cast<std::size_t>(std::count(p.Text.begin(), p.Text.end(), '\n'));
    if (p.Tree != nullptr) trees.push_back(&p);
  }
  const std::size_t screen = static_cast<std::size_t>(std::max(0, FScreenRows));
  ShareRows(trees, screen > fixed ? screen - fixed : 0, focus);

  std::string out = "+--" + title + std::string(width - 2 - title.size(), '-') + "+\n";
  for (const TFramePart& p : parts) {
    if (p.Tree == nullptr) {
      out += p.Text;
      continue;
    }
    const std::string margin = "   ";
    if (p.Nodes.empty()) {
      out += margin + "  (empty)\n";
      continue;
    }
    const std::size_t first = ScrollTop(*p.Tree, p.Nodes, p.Rows);
    const std::size_t n = p.Nodes.size();
    const bool above = first > 0;
    const std::size_t shown = std::min(n - first, p.Rows - (above ? 1 : 0));
    const bool below = first + shown < n;
    if (above) out += margin + "   ... " + std::to_string(first) + " more above\n";
    for (std::size_t i = first; i < first + shown - (below ? 1 : 0); ++i) DrawNode(out, *p.Nodes[i], margin);
    if (below) out += margin + "   ... " + std::to_string(n - first - shown + 1) + " more below\n";
  }
  out += "+" + std::string(width, '-') + "+\n";
  out += "Tab/Shift-Tab: focus  Up/Down: select  Right/Left: expand/collapse  Enter: press  Esc: cancel\n";
  return out;
}

std::size_t TTerminalHost::ScrollTop(const TTreeView& tree, const std::vector<TTreeNode*>& nodes, std::size_t rows) {
  const std::size_t n = nodes.size();
  std::size_t& top = FTreeTop[&tree];
  if (n <= rows) return top = 0;
  // The nodes a window from `t` shows: its rows less a line for what lies
  // above it and one for what lies below.
  auto shown = [&](std::size_t t) {
    std::size_t w = rows - (t > 0 ? 1 : 0);
    if (t + w < n) --w;
    return w;
  };
  auto fillToTheEnd = [&] {
    while (top > 0 && n - top < rows - 1) --top;
  };
  top = std::min(top, n - 1);
  fillToTheEnd();
  const auto selected = std::find(nodes.begin(), nodes.end(), tree.Selected());
  if (selected != nodes.end()) {
    const std::size_t s = static_cast<std::size_t>(selected - nodes.begin());
    if (s < top) top = s == 1 ? 0 : s;
    else if (s >= top + shown(top)) {
      top = s + 2 >= rows ? s + 2 - rows : 0;
      while (s >= top + shown(top)) ++top;
    }
    fillToTheEnd();
  }
  return top;
}

// ---------------------------------------------------------------------------
// The modal loop

void TTerminalHost::RunModal(TForm& form) {
  FTreeTop.clear();
  std::vector<TControl*> order = form.TabOrderControls();
  TControl* focus = order.empty() ? nullptr : order.front();
  auto press = [&](bool wantDefault) {
    for (TControl* c : form.TabOrderControls())
      if (auto* b = dynamic_cast<TButton*>(c); b != nullptr && (wantDefault ? b->Default() : b->Cancel())) {
        b->Click();
        return true;
      }
    return false;
  };
  while (form.ModalResult() == mrNone) {
    if (FClear) FOut << "\x1b[H\x1b[2J";
    FOut << DrawFrame(form, focus) << (FClear ? "" : "\n");
    FOut.flush();
    const std::optional<TKey> key = FKeys.Next();
    if (!key) {
      form.SetModalResult(mrCancel);
      break;
    }
    order = form.TabOrderControls();
    if (std::find(order.begin(), order.end(), focus) == order.end()) focus = order.empty() ? nullptr : order.front();
    auto* tree = dynamic_cast<TTreeView*>(focus);
    auto* edit = dynamic_cast<TEdit*>(focus);
    switch (key->Kind) {
      case TKey::Tab:
      case TKey::BackTab: {
        if (order.empty()) break;
        auto it = std::find(order.begin(), order.end(), focus);
        std::ptrdiff_t i = it == order.end() ? 0 : it - order.begin();
        const auto n = static_cast<std::ptrdiff_t>(order.size());
        i = key->Kind == TKey::Tab ? (i + 1) % n : (i + n - 1) % n;
        focus = order[static_cast<std::size_t>(i)];
        break;
      }
      case TKey::Up:
      case TKey::Down:
        if (tree != nullptr) {
          const std::vector<TTreeNode*> nodes = tree->VisibleNodes();
          if (nodes.empty()) break;
          auto it = std::find(nodes.begin(), nodes.end(), tree->Selected());
          if (it == nodes.end()) tree->SetSelected(key->Kind == TKey::Down ? nodes.front() : nodes.back());
          else if (key->Kind == TKey::Down && it + 1 != nodes.end()) tree->SetSelected(*(it + 1));
          else if (key->Kind == TKey::Up && it != nodes.begin()) tree->SetSelected(*(it - 1));
        }
        break;
      case TKey::Right:
      case TKey::Left:
        if (tree != nullptr && tree->Selected() != nullptr) {
          if (key->Kind == TKey::Right) tree->Selected()->Expand(false);
          else tree->Selected()->Collapse(false);
        }
        break;
      case TKey::Enter:
        if (auto* b = dynamic_cast<TButton*>(focus)) b->Click();
        else if (auto* l = dynamic_cast<TLabel*>(focus)) l->Click();
        else press(true);
        break;
      case TKey::Space:
        if (auto* b = dynamic_cast<TButton*>(focus)) b->Click();
        else if (auto* l = dynamic_cast<TLabel*>(focus)) l->Click();
        else if (edit != nullptr) edit->SetText(edit->Text() + ' ');
        else if (tree != nullptr && tree->Selected() != nullptr) {
          TTreeNode* n = tree->Selected();
          n->Expanded() ? n->Collapse(false) : n->Expand(false);
        }
        break;
      case TKey::Escape:
        if (!press(false)) form.SetModalResult(mrCancel);
        break;
      case TKey::Backspace:
        if (edit != nullptr && !edit->Text().empty()) {
          std::string t = edit->Text();
          // Drop one whole UTF-8 character.
          std::size_t cut = t.size() - 1;
          while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
          t.erase(cut);
          edit->SetText(t);
        }
        break;
      case TKey::Char:
        if (edit != nullptr && static_cast<unsigned char>(key->Ch) >= 0x20) edit->SetText(edit->Text() + key->Ch);
        break;
    }
  }
  if (FClear) FOut << "\x1b[H\x1b[2J";
  FOut.flush();
}

}  // namespace quelm

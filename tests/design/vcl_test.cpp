// The desktop forms: trees, buttons and modal results, form resources, the
// terminal host and the embedded bitmaps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include <quelm/design/uIWSecuReg.h>
#include <quelm/platform/ide/DesignIntf.h>
#include <quelm/platform/vcl/ComCtrls.h>
#include <quelm/platform/vcl/Forms.h>
#include <quelm/platform/vcl/TerminalHost.h>
#include <quelm/platform/rtl/Resources.h>

namespace quelm {
namespace {

std::vector<std::string> Texts(const std::vector<TTreeNode*>& nodes) {
  std::vector<std::string> out;
  for (const TTreeNode* n : nodes) out.push_back(n->Text());
  return out;
}

std::vector<std::string> Children(const TTreeNode* n) {
  std::vector<std::string> out;
  for (const TTreeNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) out.push_back(c->Text());
  return out;
}

TEST(TreeView, SortsEveryLevelWithoutRegardToCaseAndKeepsInsertionOrderFlat) {
  TTreeView tree(nullptr);
  TTreeNode* edits = tree.Items().Add("TEdit");
  TTreeNode* labels = tree.Items().Add("tlabel");
  TTreeNode* buttons = tree.Items().Add("TButton");
  tree.Items().AddChild(edits, "Edit2");
  tree.Items().AddChild(edits, "edit1");
  tree.Items().AddChild(labels, "Label1");
  tree.Items().Add("TLabel");
  tree.AlphaSort(true);
  EXPECT_EQ(Texts(tree.Items().TopLevel()), (std::vector<std::string>{"TButton", "TEdit", "TLabel", "tlabel"}));
  EXPECT_EQ(Children(edits), (std::vector<std::string>{"edit1", "Edit2"}));
  EXPECT_EQ(tree.Items().Item(0), edits);  // the flat list is untouched
  EXPECT_EQ(buttons->Index(), 0);
}

TEST(TreeView, DeletingANodeFreesItsSubtreeAndClearsASelectionInIt) {
  TTreeView tree(nullptr);
  int changes = 0;
  tree.SetOnChange([&](TObject*) { ++changes; });
  TTreeNode* a = tree.Items().Add("a");
  TTreeNode* child = tree.Items().AddChild(a, "a1");
  tree.Items().AddChild(child, "a1x");
  TTreeNode* b = tree.Items().Add("b");
  child->Select();
  EXPECT_EQ(changes, 1);
  a->Delete();
  EXPECT_EQ(tree.Selected(), nullptr);
  EXPECT_EQ(tree.Items().Count(), 1);
  EXPECT_EQ(tree.Items().GetFirstNode(), b);
  EXPECT_THROW(b->MoveTo(b), Exception);
}

TEST(TreeView, VisibleNodesFollowExpansion) {
  TTreeView tree(nullptr);
  TTreeNode* a = tree.Items().Add("a");
  tree.Items().AddChild(tree.Items().AddChild(a, "a1"), "a1x");
  EXPECT_EQ(Texts(tree.VisibleNodes()), (std::vector<std::string>{"a"}));
  tree.FullExpand();
  EXPECT_EQ(Texts(tree.VisibleNodes()), (std::vector<std::string>{"a", "a1", "a1x"}));
}

// A small dialog read from a layout text, as the real windows are.
class TSampleDlg : public TForm {
 public:
  explicit TSampleDlg(TComponent* owner) : TForm(owner) {
    RegisterHandler("btGoClick", &TSampleDlg::btGoClick);
    LoadLayoutFromText(R"(
object SampleDlg: TSampleDlg
  Caption = "Sample"
  object lbHint: TLabel
    Caption = "Pick one"
  end
  object tvItems: TTreeView
    Top = 10
    TabOrder = 0
  end
  object edName: TEdit
    Top = 20
    TabOrder = 1
  end
  object btGo: TButton
    Top = 30
    Caption = "Go"
    TabOrder = 2
    OnClick = btGoClick
  end
  object btOK: TButton
    Top = 40
    Caption = "OK"
    Default = true
    ModalResult = 1
    TabOrder = 3
  end
  object btCancel: TButton
    Top = 40
    Left = 80
    Caption = "Cancel"
    Cancel = true
    ModalResult = 2
    TabOrder = 4
  end
end)", "sample");
    tvItems = FindControl<TTreeView>("tvItems");
    edName = FindControl<TEdit>("edName");
    tvItems->Items().Add("first");
    tvItems->Items().Add("second");
  }
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = TClassBuilder<TSampleDlg>("TSampleDlg", &TForm::StaticClassInfo()).Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  void btGoClick(TObject*) { Log.push_back((tvItems->Selected() ? tvItems->Selected()->Text() : "-") + "/" + edName->Text()); }
  TTreeView* tvItems;
  TEdit* edName;
  std::vector<std::string> Log;
};

TEST(Forms, AButtonWithAModalResultEndsTheShowingAndAHiddenOneDoesNothing) {
  TSampleDlg dlg(nullptr);
  struct THost : TModalHost {
    void RunModal(TForm& f) override {
      auto* cancel = dynamic_cast<TSampleDlg&>(f).FindControl<TButton>("btCancel");
      cancel->SetVisible(false);
      cancel->Click();
      EXPECT_EQ(f.ModalResult(), mrNone);
      cancel->SetVisible(true);
      cancel->Click();
    }
  } host;
  EXPECT_EQ(dlg.ShowModal(host), mrCancel);
  EXPECT_THROW(dlg.FindControl<TEdit>("btOK"), EInvalidCast);
  EXPECT_THROW(dlg.FindControl<TButton>("nothing"), Exception);
}

struct TTerminalCase {
  const char* Script;
  int Result;
  std::vector<std::string> Log;
};

class TerminalHost : public ::testing::TestWithParam<TTerminalCase> {};

TEST_P(TerminalHost, KeysDriveTheForm) {
  TSampleDlg dlg(nullptr);
  TScriptKeySource keys(GetParam().Script);
  std::ostringstream screen;
  TTerminalHost host(keys, screen);
  EXPECT_EQ(dlg.ShowModal(host), GetParam().Result);
  EXPECT_EQ(dlg.Log, GetParam().Log);
  EXPECT_NE(screen.str().find("+-- Sample "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, TerminalHost,
    ::testing::Values(
        // Down selects the first node, typing goes to the edit, Enter on Go clicks it.
        TTerminalCase{"<Down><Down><Tab>ab<Backspace>c<Tab><Enter><Tab><Enter>", mrOk, {"second/ac"}},
        // Enter away from a button presses the default button.
        TTerminalCase{"<Enter>", mrOk, {}},
        // Escape presses the cancel button; the end of the keys cancels too.
        TTerminalCase{"<Esc>", mrCancel, {}}, TTerminalCase{"<Tab><Tab><Space>", mrCancel, {"-/"}},
        // Shift-Tab from the first control wraps round to Cancel.
        TTerminalCase{"<BackTab><Enter>", mrCancel, {}}));

TEST(TerminalHost, DrawsTheTreeWithSelectionAndTheFocus) {
  TSampleDlg dlg(nullptr);
  TTreeNode* first = dlg.tvItems->Items().GetFirstNode();
  dlg.tvItems->Items().AddChild(first, "child");
  first->Select();
  TScriptKeySource none("");
  std::ostringstream screen;
  const std::string frame = TTerminalHost(none, screen).DrawFrame(dlg, dlg.tvItems);
  EXPECT_NE(frame.find("=> Pick one:\n    * [+] first\n          second\n"), std::string::npos) << frame;
  EXPECT_NE(frame.find("< OK > (default)"), std::string::npos) << frame;
}

// 300 nodes in a window of a 24-line screen: the frame keeps its title and
// the selected node in view, scrolling as the selection moves.
TEST(TerminalHost, ATreeLongerThanTheScreenScrollsToKeepItsSelectionInView) {
  TSampleDlg dlg(nullptr);
  dlg.tvItems->Items().Clear();
  for (int i = 0; i < 300; ++i) dlg.tvItems->Items().Add("user" + std::to_string(i));
  std::string keys;
  for (int i = 0; i < 250; ++i) keys += "<Down>";
  for (int i = 0; i < 15; ++i) keys += "<Up>";  // back up, past the window's top
  TScriptKeySource script(keys);
  std::ostringstream screen;
  TTerminalHost host(script, screen, false, 24);
  EXPECT_EQ(dlg.ShowModal(host), mrCancel);  // the keys ran out
  std::vector<std::string> frames;
  for (std::size_t at = 0, next; at < screen.str().size(); at = next) {
    next = screen.str().find("\n+-- Sample ", at + 1);
    next = next == std::string::npos ? screen.str().size() : next + 1;
    frames.push_back(screen.str().substr(at, next - at));
  }
  ASSERT_EQ(frames.size(), 266u);  // the first frame and one after each key
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const std::string& f = frames[k];
    EXPECT_LE(std::count(f.begin(), f.end(), '\n'), 24 + 1) << k;  // and the blank line between frames
    EXPECT_EQ(f.rfind("+-- Sample ", 0), 0u) << k;
    const int selected = k == 0 ? -1 : k <= 250 ? static_cast<int>(k) - 1 : 249 - static_cast<int>(k - 250);
    if (selected >= 0) {
      EXPECT_NE(f.find(" *     user" + std::to_string(selected) + "\n"), std::string::npos) << k << f;
    }
  }
  // Moving up within the window leaves it; past its top, it follows.
  EXPECT_NE(frames[260].find("      ... 236 more above\n          user236\n"), std::string::npos) << frames[260];
  const std::string& last = frames.back();
  EXPECT_NE(last.find("      ... 234 more above\n    *     user234\n          user235\n"), std::string::npos) << last;
  EXPECT_NE(last.find("more below\n"), std::string::npos) << last;
  EXPECT_NE(last.find("< OK > (default)"), std::string::npos) << last;
}

TEST(TerminalHost, TerminalBytesAndBadScripts) {
  std::istringstream in("\t\x1b[B\x1b[Zq\r\x1b");
  TStreamKeySource keys(in);
  std::vector<TKey> got;
  while (auto k = keys.Next()) got.push_back(*k);
  EXPECT_EQ(got, (std::vector<TKey>{{TKey::Tab}, {TKey::Down}, {TKey::BackTab}, {TKey::Char, 'q'}, {TKey::Enter},
                                    {TKey::Escape}}));
  EXPECT_THROW(TScriptKeySource("<Tab"), Exception);
  EXPECT_THROW(TScriptKeySource("<F13>"), Exception);
  TScriptKeySource lt("<<");
  EXPECT_EQ(lt.Next(), (TKey{TKey::Char, '<'}));
}

TEST(TerminalHost, ALoneEscapeOnATerminalIsToldFromAnArrowByAShortWait) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TTerminalKeySource keys(fds[0], 20);
  ASSERT_EQ(write(fds[1], "\x1b", 1), 1);
  EXPECT_EQ(keys.Next(), (TKey{TKey::Escape}));  // nothing followed within the wait
  ASSERT_EQ(write(fds[1], "\x1b[Ax", 4), 4);
  EXPECT_EQ(keys.Next(), (TKey{TKey::Up}));
  EXPECT_EQ(keys.Next(), (TKey{TKey::Char, 'x'}));
  close(fds[1]);
  EXPECT_EQ(keys.Next(), std::nullopt);
  close(fds[0]);
}

TEST(Bitmaps, PaletteImagesAre24By24With256ColoursAndTheBannerFitsItsImage) {
  // The palette's pictures come with the design package's registration.
  TDesignRegistry ide;
  Register(ide);
  for (const char* name : {"TZELIWSECURITYDLG", "TZELIWFORMPOLICYDLG", "TZELIWCHANGEPASSWORDDLG"}) {
    const TResourceData* res = FindResource(name);
    ASSERT_NE(res, nullptr) << name;
    EXPECT_STREQ(res->Kind, "bmp");
    const TBitmapInfo info = ReadBitmapInfo(res->Bytes());
    EXPECT_EQ(info.Width, 24) << name;
    EXPECT_EQ(info.Height, 24) << name;
    EXPECT_EQ(info.BitCount, 8) << name;
    EXPECT_EQ(info.ColorsUsed, 256) << name;
  }
  const TBitmapInfo banner = ReadBitmapInfo(FindResource("ABOUTBANNER")->Bytes());
  EXPECT_EQ(banner.Width, 371);
  EXPECT_EQ(banner.Height, 65);
  const std::string_view whole = FindResource("TZELIWSECURITYDLG")->Bytes();
  EXPECT_THROW(ReadBitmapInfo(whole.substr(0, whole.size() - 1)), Exception);
  EXPECT_THROW(ReadBitmapInfo("GIF89a"), Exception);
}

}  // namespace
}  // namespace quelm

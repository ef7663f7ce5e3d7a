#include <quelm/platform/vcl/Controls.h>


#include <quelm/platform/vcl/Forms.h>

namespace quelm {

// ---------------------------------------------------------------------------
// TFont

const TClassInfo& TFont::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TFont>("TFont", &TPersistent::StaticClassInfo())
                                     .String("Name", &TFont::Name, &TFont::SetName, "")
                                     .Integer("Height", &TFont::Height, &TFont::SetHeight, 0)
                                     .String("Color", &TFont::Color, &TFont::SetColor, "clWindowText")
                                     .Boolean("Bold", &TFont::Bold, &TFont::SetBold, false)
                                     .Boolean("Italic", &TFont::Italic, &TFont::SetItalic, false)
                                     .Boolean("Underline", &TFont::Underline, &TFont::SetUnderline, false)
                                     .Build();
  return info;
}

void TFont::Assign(const TPersistent& Source) {
  const auto* f = dynamic_cast<const TFont*>(&Source);
  if (f == nullptr) return TPersistent::Assign(Source);
  FName = f->FName;
  FHeight = f->FHeight;
  FColor = f->FColor;
  FBold = f->FBold;
  FItalic = f->FItalic;
  FUnderline = f->FUnderline;
}

// ---------------------------------------------------------------------------
// TControl

const TClassInfo& TControl::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TControl>("TControl", &TComponent::StaticClassInfo())
          .Integer("Left", &TControl::Left, &TControl::SetLeft, 0)
          .Integer("Top", &TControl::Top, &TControl::SetTop, 0)
          .Integer("Width", &TControl::Width, &TControl::SetWidth, 0)
          .Integer("Height", &TControl::Height, &TControl::SetHeight, 0)
          .Enum("Align", {"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"}, &TControl::Align,
                &TControl::SetAlign, 0)
          .Boolean("Visible", &TControl::Visible, &TControl::SetVisible, true)
          .Boolean("Enabled", &TControl::Enabled, &TControl::SetEnabled, true)
          .Integer("TabOrder", &TControl::TabOrder, &TControl::SetTabOrder, -1)
          .Object("Font", [](const TControl& c) -> const TFont& { return c.Font(); })
          .Build();
  return info;
}

TControl::TControl(TComponent* AOwner) : TComponent(AOwner) {
  if (auto* form = dynamic_cast<TForm*>(AOwner)) FFont.Assign(form->Font());
}

void TControl::SetBounds(int left, int top, int width, int height) {
  FLeft = left;
  FTop = top;
  FWidth = width;
  FHeight = height;
}

TForm* TControl::Form() const { return dynamic_cast<TForm*>(Owner()); }

// ---------------------------------------------------------------------------
// TLabel

const TClassInfo& TLabel::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TLabel>("TLabel", &TControl::StaticClassInfo())
          .String("Caption", &TLabel::Caption, &TLabel::SetCaption, "")
          .Event("OnClick", &TLabel::FOnClick, &TLabel::FOnClickName)
          .Creatable()
          .Build();
  return info;
}

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner) {}

void TLabel::Click() {
  if (FOnClick && Visible() && Enabled()) FOnClick(this);
}

// ---------------------------------------------------------------------------
// TButton

const TClassInfo& TButton::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TButton>("TButton", &TControl::StaticClassInfo())
          .String("Caption", &TButton::Caption, &TButton::SetCaption, "")
          .Boolean("Default", &TButton::Default, &TButton::SetDefault, false)
          .Boolean("Cancel", &TButton::Cancel, &TButton::SetCancel, false)
          .Integer("ModalResult", &TButton::ModalResult, &TButton::SetModalResult, 0)
          .Event("OnClick", &TButton::FOnClick, &TButton::FOnClickName)
          .Creatable()
          .Build();
  return info;
}

TButton::TButton(TComponent* AOwner) : TControl(AOwner) {}

void TButton::Click() {
  if (!Visible() || !Enabled()) return;
  if (FOnClick) FOnClick(this);
  if (FModalResult != mrNone)
    if (TForm* form = Form()) form->SetModalResult(FModalResult);
}

// ---------------------------------------------------------------------------
// TEdit, TImage, TBevel

const TClassInfo& TEdit::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TEdit>("TEdit", &TControl::StaticClassInfo())
                                     .String("Text", &TEdit::Text, &TEdit::SetText, "")
                                     .Creatable()
                                     .Build();
  return info;
}

TEdit::TEdit(TComponent* AOwner) : TControl(AOwner) {}

const TClassInfo& TImage::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TImage>("TImage", &TControl::StaticClassInfo())
                                     .String("Picture", &TImage::Picture, &TImage::SetPicture, "")
                                     .Creatable()
                                     .Build();
  return info;
}

TImage::TImage(TComponent* AOwner) : TControl(AOwner) {}

const TClassInfo& TBevel::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TBevel>("TBevel", &TControl::StaticClassInfo())
          .Enum("Shape", {"bsBox", "bsFrame", "bsTopLine", "bsBottomLine", "bsLeftLine", "bsRightLine", "bsSpacer"},
                &TBevel::Shape, &TBevel::SetShape, 0)
          .Creatable()
          .Build();
  return info;
}

TBevel::TBevel(TComponent* AOwner) : TControl(AOwner) {}

// ---------------------------------------------------------------------------
// Bitmaps

namespace {
std::uint32_t U32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint16_t U16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
}  // namespace

TBitmapInfo ReadBitmapInfo(std::string_view b) {
  auto fail = [](const char* why) { return Exception(std::string("Not a bitmap: ") + why); };
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') throw fail("no BM header");
  if (U32(b, 2) != b.size()) throw fail("file size does not match");
  const std::uint32_t offset = U32(b, 10);
  const std::uint32_t headerSize = U32(b, 14);
  if (headerSize < 40) throw fail("unsupported info header");
  const auto width = static_cast<std::int32_t>(U32(b, 18));
  const auto height = static_cast<std::int32_t>(U32(b, 22));
  const std::uint16_t bits = U16(b, 28);
  if (U16(b, 26) != 1 || U32(b, 30) != 0) throw fail("compressed or multi-plane");
  if (width <= 0 || height == 0 || width > 4096 || height > 4096 || height < -4096) throw fail("bad size");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) throw fail("bad bit count");
  std::uint32_t colors = U32(b, 46);
  if (colors == 0 && bits <= 8) colors = 1u << bits;
  const std::uint64_t rowBytes = ((static_cast<std::uint64_t>(width) * bits + 31) / 32) * 4;
  const std::uint64_t rows = static_cast<std::uint64_t>(height < 0 ? -height : height);
  if (offset < 14 + headerSize + colors * 4ull || offset + rowBytes * rows > b.size()) throw fail("truncated");
  return {width, static_cast<int>(rows), bits, static_cast<int>(colors)};
}

}  // namespace quelm

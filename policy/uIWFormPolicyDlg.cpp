#include <quelm/policy/uIWFormPolicyDlg.h>

#include <mutex>

#include <quelm/core/Administration.h>
#include <quelm/core/FormPolicy.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/IWHtml.h>
#include <quelm/platform/iw/IWTreeView.h>
#include <quelm/platform/iw/InternalFiles.h>
#include <quelm/platform/rtl/Resources.h>
#include <quelm/policy/uIWFormPolicyDesigner.h>
#include <quelm/policy/uIWPolicyVocabulary.h>

// This library's embedded layouts and images (policy/CMakeLists.txt).
extern "C" const bool quelm_resource_table_quelm_policy;

namespace quelm {

// ---------------------------------------------------------------- TControlItem

const TClassInfo& TControlItem::StaticClassInfo() {
  static const TClassInfo info = TClassBuilder<TControlItem>("TControlItem", &TCollectionItem::StaticClassInfo())
                                     .Reference<TComponent>("Component", &TControlItem::Component,
                                                            &TControlItem::SetComponent)
                                     .Build();
  return info;
}

TControlItem::TControlItem(TCollection* Collection) : TCollectionItem(Collection) {}

TControlItem::~TControlItem() = default;

void TControlItem::SetComponent(TComponent* value) {
  FComponent = value;
  if (value == nullptr) return;
  // The owner dialog watches the component so that this reference is cleared
  // before it could dangle (TzelIWFormPolicyDlg::Notification).
  if (auto* list = dynamic_cast<TControlCollection*>(Collection()))
    if (auto* owner = dynamic_cast<TComponent*>(list->GetOwner()); owner != nullptr && owner != value)
      value->FreeNotification(owner);
}

void TControlItem::Assign(const TPersistent& Source) {
  SetComponent(As<const TControlItem>(Source).FComponent);
}

std::string TControlItem::GetDisplayName() const {
  if (FComponent != nullptr) return FComponent->Name();
  return "Item " + std::to_string(Index());
}

// ---------------------------------------------------------- TControlCollection

const TClassInfo& TControlCollection::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TControlCollection>("TControlCollection", &TCollection::StaticClassInfo()).Build();
  return info;
}

TControlCollection::TControlCollection(TComponent* AOwner)
    : TCollection([](TCollection* c) -> TCollectionItem* { return new TControlItem(c); }), FOwner(AOwner) {}

TControlItem* TControlCollection::Add() { return static_cast<TControlItem*>(TCollection::Add()); }

TControlItem* TControlCollection::Insert(int Index) {
  if (Index < 0 || Index > Count()) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return static_cast<TControlItem*>(TCollection::Insert(Index));
}

TControlItem* TControlCollection::GetItem(int Index) const {
  return static_cast<TControlItem*>(TCollection::GetItem(Index));
}

void TControlCollection::SetItem(int Index, const TControlItem& Value) { GetItem(Index)->Assign(Value); }

bool TControlCollection::IsIgnored(const TComponent* Component) const {
  for (int i = 0; i < Count(); ++i)
    if (GetItem(i)->FComponent == Component && Component != nullptr) return true;
  return false;
}

TPersistent* TControlCollection::GetOwner() const { return FOwner; }

void TControlCollection::ComponentDestroyed(const TComponent* Component) {
  for (int i = 0; i < Count(); ++i)
    if (GetItem(i)->FComponent == Component) GetItem(i)->FComponent = nullptr;
}

// ---------------------------------------------------------- TzelIWFormPolicyDlg

void RegisterFormPolicyDialogClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterClass(TzelIWFormPolicyDlg::StaticClassInfo());
    RegisterClass(TIWFormPolicyDesigner::StaticClassInfo());
  });
}

const TClassInfo& TzelIWFormPolicyDlg::StaticClassInfo() {
  using D = TzelIWFormPolicyDlg;
  static const TClassInfo info =
      TClassBuilder<D>("TzelIWFormPolicyDlg", &TComponent::StaticClassInfo())
          .Reference<TzelFormPolicy>("FormPolicy", &D::FormPolicy, &D::SetFormPolicy)
          .String("FormName", &D::FormName, &D::SetFormName)
          .Boolean("ShowStatus", &D::ShowStatus, &D::SetShowStatus, true)
          .String("RequiredPermission", &D::RequiredPermission, &D::SetRequiredPermission, "")
          .Object("IgnoreList", [](const D& d) -> const TControlCollection& { return d.IgnoreList(); })
          .Event<TzelFilterComponentEvent>(
              "OnFilterComponent",
              [](D& d, TzelFilterComponentEvent handler, const std::string& name) {
                d.SetOnFilterComponent(std::move(handler), name);
              },
              [](const D& d) { return d.OnFilterComponentName(); })
          .Creatable()
          .Build();
  return info;
}

TzelIWFormPolicyDlg::TzelIWFormPolicyDlg(TComponent* AOwner)
    : TComponent(AOwner), FIgnoreList(std::make_unique<TControlCollection>(this)) {
  static constexpr const char* kImages[][2] = {
      {"IW_GFX_user", "/files/user.gif"},         {"IW_GFX_disable", "/files/disable.gif"},
      {"IW_GFX_hide", "/files/hide.gif"},         {"IW_GFX_custom", "/files/custom.gif"},
      {"IW_GFX_readonly", "/files/readonly.gif"}, {"IW_GFX_component", "/files/component.gif"},
      {"IW_GFX_comptype", "/files/comptype.gif"}, {"IW_GFX_policy", "/files/policy.gif"},
  };
  KeepResourceTable(quelm_resource_table_quelm_policy);
  for (const auto& image : kImages) gInternalFiles.Add(image[0], image[1]);
}

TzelIWFormPolicyDlg::~TzelIWFormPolicyDlg() { FIgnoreList.reset(); }

void TzelIWFormPolicyDlg::SetFormPolicy(TzelFormPolicy* value) {
  FZelFormPolicy = value;
  if (value != nullptr) value->FreeNotification(this);
}

void TzelIWFormPolicyDlg::SetOnFilterComponent(TzelFilterComponentEvent handler, std::string boundName) {
  FZelFilterComponent = std::move(handler);
  FZelFilterComponentName = std::move(boundName);
}

void TzelIWFormPolicyDlg::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation != TOperation::opRemove) return;
  if (AComponent == FZelFormPolicy) FZelFormPolicy = nullptr;
  if (FIgnoreList) FIgnoreList->ComponentDestroyed(AComponent);
}

void TzelIWFormPolicyDlg::Execute() {
  if (FZelFormPolicy == nullptr) throw EUserError("You must specify a FormPolicy.");
  TComponent* policyForm = FZelFormPolicy->Owner();
  if (policyForm == nullptr) throw EUserError("You must specify a FormPolicy that is placed on a form.");
  // Checked before the designer exists, so that a misplaced dialog leaves
  // nothing behind in the session.
  if (Owner() == nullptr) throw EInvalidCast();
  TIWAppForm& ownerForm = As<TIWAppForm>(*Owner());
  if (!FRequiredPermission.empty()) {
    TzelSecurityManager* manager = FZelFormPolicy->GetSecurityManager();
    if (manager == nullptr) throw EUserError("You must specify a SecurityManager.");
    TzelAdministration(*manager, FRequiredPermission).RequireAdministrator();
  }

  auto* designer = new TIWFormPolicyDesigner(ownerForm.WebApplication());  // owned by the application
  try {
    designer->SetFormPolicy(FZelFormPolicy);
    designer->SetRequiredPermission(FRequiredPermission);
    designer->SetFormName(policyForm->Name());
    designer->ShowStatus = FShowStatus;
    TzelPolicy& policies = FZelFormPolicy->Policies();
    AddComponents(ownerForm, *designer);
    FZelFormPolicy->LoadPolicies(policyForm->Name());
    AddPolicies(*designer, policies);
    designer->SetZelPolicy(&policies);
    designer->SetParentFormName(ownerForm.Name());
  } catch (...) {
    designer->Release();  // never shown; freed with the end of the request
    throw;
  }
  designer->Show();
}

void TzelIWFormPolicyDlg::AddComponents(TIWAppForm& AForm, TIWFormPolicyDesigner& ADesigner) {
  for (int i = 0; i < AForm.ComponentCount(); ++i) {
    TComponent* component = AForm.Components(i);
    if (FIgnoreList->IsIgnored(component)) continue;
    const TClassInfo& info = component->ClassInfo();
    if (!info.HasProperty("Enabled") && !info.HasProperty("Visible") && !info.HasProperty("ReadOnly")) continue;
    bool allow = true;
    if (FZelFilterComponent) FZelFilterComponent(this, component, allow);
    if (allow) AddToList(ADesigner, component->Name(), component->ClassName());
  }
}

namespace {

TIWTreeViewItem* AddItem(TIWTreeView& tree, TIWTreeViewItem* parent, const std::string& caption) {
  TIWTreeViewItem* item = tree.Items().Add(parent);
  // Names come from the form and the stored policies: text, never markup.
  item->SetCaption(CaptionText(caption));
  item->KeyList().Add(caption);
  return item;
}

TIWTreeViewItem* AddComponentItem(TIWTreeView& tree, TIWTreeViewItem* parent, const std::string& name) {
  TIWTreeViewItem* item = AddItem(tree, parent, name);
  item->SetImageFile(kComponentImage);
  return item;
}

}  // namespace

void TzelIWFormPolicyDlg::AddToList(TIWFormPolicyDesigner& ADesigner, const std::string& AComponentName,
                                    const std::string& AClassName) {
  if (AComponentName.empty() || AClassName.empty()) return;
  TIWTreeView& tree = *ADesigner.tvComponents;
  TIWTreeViewItems& items = tree.Items();
  // Every item whose key is the class name receives the component, class
  // items and component items alike; the count is taken once, so the items
  // appended here are not looked at.
  const int count = items.Count();
  bool found = false;
  for (int i = 0; i < count; ++i) {
    TIWTreeViewItem* item = items[i];
    if (item->KeyList()[0] == AClassName) {
      AddComponentItem(tree, item, AComponentName);
      found = true;
    }
  }
  if (!found) {
    TIWTreeViewItem* classItem = AddItem(tree, nullptr, AClassName);
    classItem->SetImageFile(kComponentTypeImage);
    classItem->SetExpandedImageFile(kComponentTypeImage);
    classItem->SetCollapsedImageFile(kComponentTypeImage);
    AddComponentItem(tree, classItem, AComponentName);
  }
  for (int i = 0; i < items.Count(); ++i) items[i]->SetName("li" + std::to_string(i));
}

void TzelIWFormPolicyDlg::AddPolicies(TIWFormPolicyDesigner& ADesigner, const TzelPolicy& APolicies) {
  TIWTreeView& tree = *ADesigner.tvPolicies;
  for (int i = 0; i < APolicies.Count(); ++i) {
    const TzelPolicyItem* policy = APolicies.GetItem(i);
    TIWTreeViewItem* item = AddItem(tree, nullptr, policy->PolicyName());
    item->SetData(policy->PolicyKind());
    if (IsPolicyKind(policy->PolicyKind())) {
      const std::string image = PolicyKindImage(policy->PolicyKind());
      item->SetExpandedImageFile(image);
      item->SetCollapsedImageFile(image);
      item->SetImageFile(image);
    }
    for (const std::string& name : policy->ComponentNames()) AddComponentItem(tree, item, name)->SetData(-1);
  }
}

std::uint8_t TzelIWFormPolicyDlg::GetClassImage(std::string_view AClassName) const {
  return quelm::GetClassImage(AClassName);
}

}  // namespace quelm

// The library's classes are known to streaming before main runs; the anchor
// keeps this initialiser when the library is linked statically.
extern "C" const bool quelm_classes_quelm_policy = (quelm::RegisterFormPolicyDialogClasses(), true);


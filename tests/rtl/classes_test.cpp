#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <quelm/platform/rtl/Classes.h>
#include <quelm/platform/rtl/DB.h>

namespace quelm {
namespace {

// A component that holds a reference to another one and clears it on removal.
class TWatcher : public TComponent {
 public:
  using TComponent::TComponent;
  TComponent* Target = nullptr;
  void SetTarget(TComponent* t) {
    if (Target) Target->RemoveFreeNotification(this);
    Target = t;
    if (t) t->FreeNotification(this);
  }
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    if (op == TOperation::opRemove && c == Target) Target = nullptr;
  }
};

class TThrowing : public TComponent {
 public:
  explicit TThrowing(TComponent* owner) : TComponent(owner) { throw std::runtime_error("no"); }
};

class TPublished : public TComponent {
 public:
  using TComponent::TComponent;
  static const TClassInfo& StaticClassInfo() {
    static const TClassInfo info = TClassBuilder<TPublished>("TPublished", &TComponent::StaticClassInfo())
                                       .Boolean("Enabled", &TPublished::Enabled, &TPublished::SetEnabled, true)
                                       .String("Caption", &TPublished::Caption, &TPublished::SetCaption)
                                       .Build();
    return info;
  }
  const TClassInfo& ClassInfo() const override { return StaticClassInfo(); }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }
  const std::string& Caption() const { return FCaption; }
  void SetCaption(const std::string& v) { FCaption = v; }

 private:
  bool FEnabled = true;
  std::string FCaption;
};

TEST(Component, OwnerFreesOwnedInCreationOrderAndKeepsOrder) {
  auto owner = std::make_unique<TComponent>(nullptr);
  auto* a = new TComponent(owner.get());
  auto* b = new TComponent(owner.get());
  a->SetName("A");
  b->SetName("B");
  ASSERT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->Components(0), a);
  EXPECT_EQ(owner->Components(1), b);
  EXPECT_EQ(owner->FindComponent("b"), b);
  EXPECT_THROW(b->SetName("a"), Exception);  // names are unique per owner, without regard to case
  delete a;                                   // leaves its owner's list
  ASSERT_EQ(owner->ComponentCount(), 1);
  EXPECT_EQ(owner->Components(0), b);
  EXPECT_THROW(owner->Components(1), EListError);
}

TEST(Component, AnOwnerOfManyFindsRenamesAndForgetsByNameAsOneOfFewDoes) {
  // Past a few dozen components names are looked up in an index: it must
  // follow every naming, renaming and freeing.
  for (const int count : {12, 100}) {
    TComponent owner(nullptr);
    std::vector<TComponent*> all;
    for (int i = 0; i < count; ++i) {
      all.push_back(new TComponent(&owner));
      if (i % 10 != 5) all.back()->SetName("Item" + std::to_string(i));  // some stay unnamed
    }
    EXPECT_EQ(owner.FindComponent("ITEM2"), all[2]) << count;
    EXPECT_EQ(owner.FindComponent("Item5"), nullptr) << count;
    EXPECT_EQ(owner.FindComponent(""), nullptr) << count;
    EXPECT_THROW(all[1]->SetName("item2"), Exception) << count;
    all[2]->SetName("Renamed");
    EXPECT_EQ(owner.FindComponent("Item2"), nullptr) << count;
    EXPECT_EQ(owner.FindComponent("renamed"), all[2]) << count;
    all[1]->SetName("Item2");  // the old name is free again
    EXPECT_EQ(owner.FindComponent("item2"), all[1]) << count;
    all[0]->SetName("");
    EXPECT_EQ(owner.FindComponent("Item0"), nullptr) << count;
    delete all[2];
    EXPECT_EQ(owner.FindComponent("Renamed"), nullptr) << count;
    auto* again = new TComponent(&owner);
    again->SetName("Renamed");
    EXPECT_EQ(owner.FindComponent("RENAMED"), again) << count;
    EXPECT_EQ(owner.FindComponent("Item" + std::to_string(count - 1)), all.back()) << count;
  }
}

TEST(Component, RemovalNotificationClearsReferencesEitherWayRound) {
  TWatcher watcher(nullptr);
  {
    TComponent target(nullptr);
    watcher.SetTarget(&target);
  }
  EXPECT_EQ(watcher.Target, nullptr);

  // The watcher dies first: the target must not notify a dead watcher.
  auto target = std::make_unique<TComponent>(nullptr);
  {
    TWatcher w2(nullptr);
    w2.SetTarget(target.get());
  }
  target.reset();  // would touch freed memory under the sanitizer if the list dangled
}

TEST(Component, SiblingHearsOfRemovalThroughOwner) {
  TComponent form(nullptr);
  auto* w = new TWatcher(&form);
  auto* t = new TComponent(&form);
  w->Target = t;  // no FreeNotification: the owner passes the news on
  delete t;
  EXPECT_EQ(w->Target, nullptr);
}

TEST(Component, ConstructorExceptionLeavesNothingRegistered) {
  TComponent owner(nullptr);
  EXPECT_THROW(new TThrowing(&owner), std::runtime_error);
  EXPECT_EQ(owner.ComponentCount(), 0);
}

TEST(TypeInfo, PublishedPropertiesAndCheckedCast) {
  TPublished p(nullptr);
  const TClassInfo& ci = p.ClassInfo();
  EXPECT_EQ(p.ClassName(), "TPublished");
  EXPECT_TRUE(ci.InheritsFrom(TComponent::StaticClassInfo()));
  EXPECT_TRUE(ci.InheritsFrom("tcomponent"));
  EXPECT_FALSE(TComponent::StaticClassInfo().InheritsFrom(ci));
  for (const char* n : {"Enabled", "ENABLED", "enabled", "Name", "Tag"}) EXPECT_TRUE(ci.HasProperty(n)) << n;
  for (const char* n : {"Visible", "ReadOnly", "TabVisible", ""}) EXPECT_FALSE(ci.HasProperty(n)) << n;
  const TPropInfo* en = ci.FindProp("enabled");
  ASSERT_NE(en, nullptr);
  EXPECT_EQ(en->Kind, TPropKind::Boolean);
  ASSERT_TRUE(en->Default.has_value());
  EXPECT_TRUE(en->Default->AsBoolean());
  en->Set(p, TVariant(false));
  EXPECT_FALSE(p.Enabled());
  EXPECT_EQ(en->Get(p), TVariant(false));

  TComponent plain(nullptr);
  TObject& obj = plain;
  EXPECT_THROW(As<TPublished>(obj), EInvalidCast);
  try {
    As<TPublished>(obj);
  } catch (const EInvalidCast& e) {
    EXPECT_EQ(e.Message(), "Invalid class typecast");
  }
  EXPECT_EQ(&As<TComponent>(static_cast<TObject&>(p)), &p);
}

class TNamedItem : public TCollectionItem {
 public:
  using TCollectionItem::TCollectionItem;
  std::string Value;
  void Assign(const TPersistent& s) override { Value = As<TNamedItem>(const_cast<TPersistent&>(s)).Value; }
};

TEST(TypeInfo, ObjectAndReferencePropertiesKnowTheirDeclaredClass) {
  const TPropInfo* dataSet = TDataSource::StaticClassInfo().FindProp("DataSet");
  ASSERT_NE(dataSet, nullptr);
  EXPECT_EQ(dataSet->ObjectClass(), &TDataSet::StaticClassInfo());
  EXPECT_EQ(TComponent::StaticClassInfo().FindProp("Name")->ObjectClass(), nullptr);
}

TEST(Collection, AddInsertIndexAssignClear) {
  TCollection c([](TCollection* col) -> TCollectionItem* { return new TNamedItem(col); });
  static_cast<TNamedItem*>(c.Add())->Value = "a";
  static_cast<TNamedItem*>(c.Add())->Value = "c";
  static_cast<TNamedItem*>(c.Insert(1))->Value = "b";
  ASSERT_EQ(c.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.GetItem(i)->Index(), i);
  EXPECT_EQ(static_cast<TNamedItem*>(c.GetItem(1))->Value, "b");
  EXPECT_EQ(c.GetItem(0)->GetOwner(), &c);

  TCollection copy([](TCollection* col) -> TCollectionItem* { return new TNamedItem(col); });
  copy.Assign(c);
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_EQ(static_cast<TNamedItem*>(copy.GetItem(2))->Value, "c");
  c.Delete(0);
  EXPECT_EQ(c.Count(), 2);
  EXPECT_THROW(c.GetItem(2), EListError);
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
}

TEST(StringList, JoinSplitRoundTripKeepsEmptiesAndDuplicates) {
  TStringList l;
  l.Split("a,,b,a", ',');
  ASSERT_EQ(l.Count(), 4);
  EXPECT_EQ(l[1], "");
  EXPECT_EQ(l.IndexOf("a"), 0);
  EXPECT_EQ(l.Join(","), "a,,b,a");
  l.Split("", ',');
  EXPECT_EQ(l.Count(), 0);
}

TEST(SysUtils, CaseMappingIsAsciiOnlyAndDatesRoundTrip) {
  EXPECT_EQ(LowerCase("AbC-Ä"), "abc-Ä");
  EXPECT_TRUE(SameText("Admin", "aDMIN"));
  EXPECT_FALSE(SameText("Admin", "Admin "));
  TDateTime d = EncodeDate(2024, 2, 29);
  EXPECT_EQ(DateToISO(d), "2024-02-29");
  EXPECT_EQ(d.Value, 45351.0);  // days since 1899-12-30
  EXPECT_EQ(ISOToDateTime("2024-02-29 13:45:10").Value, d.Value + EncodeTime(13, 45, 10).Value);
  EXPECT_EQ(TimeToISO(ISOToDateTime("07:08:09")), "07:08:09");
  EXPECT_THROW(EncodeDate(2023, 2, 29), EConvertError);
  EXPECT_THROW(ISOToDateTime("yesterday"), EConvertError);
  EXPECT_EQ(StrToInt(" -42 "), -42);
  EXPECT_THROW(StrToInt("4x"), EConvertError);
  for (const auto& [n, text] : {std::pair<std::int64_t, const char*>{0, "0"}, {999, "999"}, {1000, "1,000"},
                                {9823, "9,823"}, {-1234567, "-1,234,567"}, {-100, "-100"}})
    EXPECT_EQ(IntToStrGrouped(n), text);
}

TEST(Variant, ConversionsAndArrays) {
  EXPECT_EQ(TVariant("T").AsBoolean(), true);
  EXPECT_EQ(TVariant("false").AsBoolean(), false);
  EXPECT_THROW(TVariant("maybe").AsBoolean(), EConvertError);
  EXPECT_EQ(TVariant(std::int64_t{7}).AsString(), "7");
  EXPECT_EQ(TVariant(1.5).AsString(), "1.5");
  EXPECT_EQ(TVariant().AsString(), "");
  TVariant key{TVariant("anna"), TVariant("staff")};
  ASSERT_TRUE(key.IsArray());
  EXPECT_EQ(key.Items()[1].AsString(), "staff");
  EXPECT_THROW(key.AsString(), EConvertError);
  EXPECT_FALSE(TVariant("1") == TVariant(1));
}

}  // namespace
}  // namespace quelm

#include <quelm/platform/iw/InternalFiles.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <quelm/platform/rtl/SysUtils.h>
#include <quelm/platform/rtl/Resources.h>

namespace quelm {
namespace {

const std::pair<const char*, const char*> kImages[] = {
    {"IW_GFX_user", "/files/user.gif"},
    {"IW_GFX_groups", "/files/groups.gif"},
    {"IW_GFX_permission", "/files/permission.gif"},
    {"IW_GFX_userpermission", "/files/userpermission.gif"},
    {"IW_GFX_disable", "/files/disable.gif"},
    {"IW_GFX_hide", "/files/hide.gif"},
    {"IW_GFX_custom", "/files/custom.gif"},
    {"IW_GFX_readonly", "/files/readonly.gif"},
    {"IW_GFX_component", "/files/component.gif"},
    {"IW_GFX_comptype", "/files/comptype.gif"},
    {"IW_GFX_policy", "/files/policy.gif"},
};

TEST(InternalFiles, EveryImageIsEmbeddedAsA16By16Gif) {
  for (auto [name, path] : kImages) {
    SCOPED_TRACE(name);
    const TResourceData* r = FindResource(name);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->Kind, "gif");
    std::string_view bytes = r->Bytes();
    ASSERT_GT(bytes.size(), 13u);
    EXPECT_EQ(bytes.substr(0, 6), "GIF89a");
    auto u16 = [&](std::size_t at) {
      return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
    };
    EXPECT_EQ(u16(6), 16);  // logical screen width
    EXPECT_EQ(u16(8), 16);  // and height
    EXPECT_EQ(bytes.back(), ';');  // trailer
  }
}

TEST(InternalFiles, ServesTheResourceUnderItsPath) {
  TIWServerInternalFiles files;
  files.Add("IW_GFX_user", "/files/user.gif");
  auto f = files.Find("/files/user.gif");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ResourceName, "IW_GFX_user");
  EXPECT_EQ(f->ContentType, "image/gif");
  EXPECT_EQ(f->Bytes, FindResource("IW_GFX_user")->Bytes());
  EXPECT_FALSE(files.Find("/files/nothing.gif"));
  EXPECT_FALSE(files.Find("/files/USER.gif"));  // paths are exact
}

TEST(InternalFiles, ResourceNamesIgnoreCaseAndAPairRegisteredAgainIsOneEntry) {
  TIWServerInternalFiles files;
  files.Add("iw_gfx_USER", "/files/user.gif");
  files.Add("IW_GFX_user", "/files/user.gif");
  files.Add("IW_GFX_User", "/files/user.gif");
  ASSERT_EQ(files.Entries().size(), 1u);
  EXPECT_EQ(files.Entries()[0].ResourceName, "IW_GFX_user");
}

TEST(InternalFiles, APathRegisteredAgainServesTheLaterResource) {
  TIWServerInternalFiles files;
  files.Add("IW_GFX_user", "/files/x.gif");
  files.Add("IW_GFX_groups", "/files/x.gif");
  ASSERT_EQ(files.Entries().size(), 1u);
  EXPECT_EQ(files.Find("/files/x.gif")->ResourceName, "IW_GFX_groups");
}

TEST(InternalFiles, RefusesUnknownResourcesAndPathsOutsideFiles) {
  TIWServerInternalFiles files;
  EXPECT_THROW(files.Add("IW_GFX_nothing", "/files/nothing.gif"), Exception);
  EXPECT_THROW(files.Add("IW_GFX_user", "/user.gif"), Exception);
  EXPECT_THROW(files.Add("IW_GFX_user", "/files/"), Exception);
  EXPECT_TRUE(files.Entries().empty());
}

TEST(InternalFiles, ConcurrentRegistrationLeavesOneEntryPerPair) {
  // The process's registry, as dialogs on forms of different sessions use it.
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < 50; ++round)
        for (std::size_t i = 0; i < std::size(kImages); ++i) {
          auto [name, path] = kImages[(i + t) % std::size(kImages)];
          gInternalFiles.Add(name, path);
          ASSERT_TRUE(gInternalFiles.Find(path));
        }
    });
  }
  for (auto& t : threads) t.join();
  auto entries = gInternalFiles.Entries();
  std::set<std::string> paths;
  for (const auto& e : entries) paths.insert(e.Path);
  EXPECT_EQ(entries.size(), std::size(kImages));
  EXPECT_EQ(paths.size(), std::size(kImages));
  for (auto [name, path] : kImages) EXPECT_EQ(gInternalFiles.Find(path)->ResourceName, name);
}

}  // namespace
}  // namespace quelm

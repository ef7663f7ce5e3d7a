// Secrets at rest: sealed under the server key, never readable from the
// stored form, and a wrong or missing key is an error, never a downgrade.
#include <quelm/core/SecretBox.h>

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {
namespace {

namespace fs = std::filesystem;

std::string Base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// The message of the Exception that `f` raises, or "" when it raises none.
template <class F>
std::string Raised(F f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

class SecretBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = fs::path(std::getenv("QUELM_TEST_TMP") ? std::getenv("QUELM_TEST_TMP") : "/tmp") /
           ("secretbox-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FDir);
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }
  fs::path FDir;
};

TEST_F(SecretBoxTest, TheStoredFormHoldsNothingOfTheSecret) {
  const std::string keyText = TzelSecretBox::NewKeyText();
  const TzelSecretBox box = TzelSecretBox::FromKeyText(keyText);
  const std::string secret = "twenty secret bytes!";
  const std::string sealed = box.Seal(secret);
  for (const std::string& form : {secret, Base64(secret), keyText})
    EXPECT_EQ(sealed.find(form), std::string::npos) << form;
  EXPECT_NE(box.Seal(secret), sealed) << "each seal has its own nonce";
  EXPECT_EQ(box.Open(sealed), secret);
  EXPECT_EQ(box.Open(box.Seal("")), "");
}

TEST_F(SecretBoxTest, AnotherKeyOrAnAlteredValueFailsWithAPlainMessage) {
  const std::string secret = "twenty secret bytes!";
  const std::string keyText = TzelSecretBox::NewKeyText(), otherText = TzelSecretBox::NewKeyText();
  const TzelSecretBox box = TzelSecretBox::FromKeyText(keyText);
  const TzelSecretBox other = TzelSecretBox::FromKeyText(otherText);
  const std::string sealed = box.Seal(secret);
  std::string altered = sealed;
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  const std::pair<const TzelSecretBox*, std::string> cases[] = {
      {&other, sealed}, {&box, altered}, {&box, "plain text"}, {&box, "sb1:"}, {&box, ""}};
  for (const auto& [opener, value] : cases) {
    const std::string message = Raised([&] { (void)opener->Open(value); });
    EXPECT_NE(message.find("cannot be opened"), std::string::npos) << value;
    for (const std::string& hidden : {secret, keyText, otherText})
      EXPECT_EQ(message.find(hidden), std::string::npos) << message;
  }
}

TEST_F(SecretBoxTest, AKeyTextMustBeThirtyTwoBytesOfBase64) {
  const std::string shortKey = Base64(std::string(16, 'k'));
  for (const std::string& text : {shortKey, std::string("not base64 at all!"), std::string(),
                                  Base64(std::string(33, 'k'))}) {
    const std::string message = Raised([&] { (void)TzelSecretBox::FromKeyText(text); });
    EXPECT_EQ(message, "The server key must be 32 bytes written in base64.") << text;
  }
  const std::string text = TzelSecretBox::NewKeyText();
  const TzelSecretBox a = TzelSecretBox::FromKeyText(text), b = TzelSecretBox::FromKeyText("  " + text + "\n");
  EXPECT_EQ(b.Open(a.Seal("same key")), "same key");
}

TEST_F(SecretBoxTest, AKeyFileIsMadeOwnerOnlyWhenAskedAndReadAfterwards) {
  const std::string path = (FDir / "server.key").string();
  TzelServerKeySettings settings;
  settings.KeyFile = path;
  EXPECT_NE(Raised([&] { (void)TzelSecretBox::FromSettings(settings); }).find("does not exist"), std::string::npos);
  EXPECT_FALSE(fs::exists(path)) << "made without being asked";

  settings.CreateKeyFile = true;
  const std::string sealed = TzelSecretBox::FromSettings(settings).Seal("kept");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The same file gives the same key, made anew or not.
  EXPECT_EQ(TzelSecretBox::FromSettings(settings).Open(sealed), "kept");
  settings.CreateKeyFile = false;
  EXPECT_EQ(TzelSecretBox::FromSettings(settings).Open(sealed), "kept");

  // A key that others may read is refused rather than used.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_NE(Raised([&] { (void)TzelSecretBox::FromSettings(settings); }).find("owner only"), std::string::npos);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  std::ofstream(path, std::ios::trunc) << "garbage\n";
  const std::string message = Raised([&] { (void)TzelSecretBox::FromSettings(settings); });
  EXPECT_NE(message.find("does not hold a key"), std::string::npos) << message;
  EXPECT_EQ(message.find("garbage"), std::string::npos);
}

TEST_F(SecretBoxTest, TheSettingsNameExactlyOneKey) {
  TzelServerKeySettings none;
  EXPECT_NE(Raised([&] { (void)TzelSecretBox::FromSettings(none); }), "");
  TzelServerKeySettings both;
  both.KeyText = TzelSecretBox::NewKeyText();
  both.KeyFile = (FDir / "k").string();
  EXPECT_NE(Raised([&] { (void)TzelSecretBox::FromSettings(both); }), "");
  TzelServerKeySettings text;
  text.KeyText = both.KeyText;
  EXPECT_EQ(TzelSecretBox::FromSettings(text).Open(TzelSecretBox::FromKeyText(both.KeyText).Seal("s")), "s");
}

}  // namespace
}  // namespace quelm

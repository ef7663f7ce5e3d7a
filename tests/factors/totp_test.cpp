// TOTP codes: RFC 6238's SHA-1 examples, the window of one step either way,
// and that a code (its step) is accepted once.
#include <quelm/core/Totp.h>

#include <gtest/gtest.h>

#include <string>

namespace quelm {
namespace {

using namespace std::chrono;

const std::string kRfcSecret = "12345678901234567890";

system_clock::time_point At(std::int64_t unixSeconds) { return system_clock::time_point(seconds(unixSeconds)); }

TEST(Totp, GivesRfc6238sSha1Codes) {
  struct TCase {
    std::int64_t Time;
    const char* Code;  // 8 digits, as the RFC prints them
  };
  const TCase cases[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
                         {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const TCase& c : cases) {
    // The last time is past what the system clock's nanoseconds hold.
    const std::int64_t step = c.Time / TzelTotp::kStepSeconds;
    if (c.Time < 10000000000) {
      EXPECT_EQ(TzelTotp::StepAt(At(c.Time)), step);
    }
    EXPECT_EQ(TzelTotp::CodeAt(kRfcSecret, step, 8), c.Code) << c.Time;
    // An app's six digits are the last six of the same truncation.
    EXPECT_EQ(TzelTotp::CodeAt(kRfcSecret, step), std::string(c.Code).substr(2)) << c.Time;
  }
  EXPECT_EQ(TzelTotp::StepAt(At(59)), 1);
  EXPECT_EQ(TzelTotp::StepAt(At(60)), 2);
}

TEST(Totp, AcceptsOneStepOfDriftEitherWayAndNoMore) {
  const std::int64_t now = 1111111111;
  const TzelTotp totp([&] { return At(now); });
  const std::int64_t step = TzelTotp::StepAt(At(now));
  for (int offset = -3; offset <= 3; ++offset) {
    const std::string code = TzelTotp::CodeAt(kRfcSecret, step + offset);
    const auto accepted = totp.Accept(kRfcSecret, code, std::nullopt);
    if (offset >= -1 && offset <= 1) {
      EXPECT_EQ(accepted, step + offset) << offset;
    } else {
      EXPECT_EQ(accepted, std::nullopt) << offset;
    }
  }
}

TEST(Totp, AcceptsACodeOnceAndNoEarlierStepAfterALaterOne) {
  std::int64_t now = 1234567890;
  const TzelTotp totp([&] { return At(now); });
  const std::int64_t step = totp.CurrentStep();
  const std::string current = TzelTotp::CodeAt(kRfcSecret, step);
  const std::string previous = TzelTotp::CodeAt(kRfcSecret, step - 1);

  std::optional<std::int64_t> last;
  last = totp.Accept(kRfcSecret, current, last);
  ASSERT_EQ(last, step);
  EXPECT_EQ(totp.Accept(kRfcSecret, current, last), std::nullopt) << "the same code again";
  EXPECT_EQ(totp.Accept(kRfcSecret, previous, last), std::nullopt) << "an older code, still in the window";
  // Half a minute later the next code is good, the one used still is not.
  now += TzelTotp::kStepSeconds;
  EXPECT_EQ(totp.Accept(kRfcSecret, current, last), std::nullopt);
  EXPECT_EQ(totp.Accept(kRfcSecret, TzelTotp::CodeAt(kRfcSecret, step + 1), last), step + 1);
}

TEST(Totp, ReadsSixDigitsWithBlanksAndNothingElse) {
  const TzelTotp totp([] { return At(59); });
  const std::string code = TzelTotp::CodeAt(kRfcSecret, 1);
  ASSERT_EQ(code, "287082");
  EXPECT_EQ(totp.Accept(kRfcSecret, "287 082", std::nullopt), 1);
  for (const char* wrong : {"", "28708", "2870820", "28708x", "+287082", "287082\n", "94287082"})
    EXPECT_EQ(totp.Accept(kRfcSecret, wrong, std::nullopt), std::nullopt) << wrong;
  EXPECT_EQ(totp.Accept("another secret of twenty", code, std::nullopt), std::nullopt);
}

TEST(Totp, WritesTheSecretAndTheAddressAppsRead) {
  EXPECT_EQ(TzelTotp::SecretText(kRfcSecret), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  EXPECT_EQ(TzelTotp::Uri(kRfcSecret, "Quelm Demo", "anna@example.com"),
            "otpauth://totp/Quelm%20Demo:anna%40example.com?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
            "&issuer=Quelm%20Demo&algorithm=SHA1&digits=6&period=30");
  // A colon in a name would split the label the wrong way.
  EXPECT_EQ(TzelTotp::Uri(kRfcSecret, "a:b", "c").substr(0, 24), "otpauth://totp/a%3Ab:c?s");
  const std::string a = TzelTotp::NewSecret(), b = TzelTotp::NewSecret();
  EXPECT_EQ(a.size(), TzelTotp::kSecretBytes);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace quelm

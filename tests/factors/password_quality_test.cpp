// Password checks beyond length: the common list, the user's names and
// cracklib's dictionary, each with its reason and each with its switch.
#include <quelm/core/PasswordQuality.h>

#include <gtest/gtest.h>

#include <string>

#include <quelm/platform/rtl/SysUtils.h>

namespace quelm {
namespace {

using Q = TzelPasswordQuality;

struct TCase {
  const char* Password;
  const char* User;
  const char* FullName;
  const char* Reason;  // null: accepted
};

const TCase kCases[] = {
    {"password", "anna", "Anna Example", Q::kCommon},
    {"Sunshine1", "anna", "", Q::kCommon},  // without regard to case
    {"qwerty123", "anna", "", Q::kCommon},
    {"xx_anna_2024", "anna", "", Q::kLikeUserName},
    {"ANNAtaxi77!", "anna", "", Q::kLikeUserName},
    {"Zq8annaqqanna", "anna", "", Q::kLikeUserName},  // hidden in a palindrome
    {"elpmaxe#99z", "anna", "Anna Example", Q::kLikeFullName},  // backwards too
    {"bartholomew#7", "bob", "Bartholomew Smith", Q::kLikeFullName},
    {"elephantine", "anna", "", Q::kDictionaryWord},
    {"Mountains", "anna", "", Q::kDictionaryWord},
    {"gnitseretni", "anna", "", Q::kDictionaryWord},  // "interesting" backwards
    {"abcdefghij", "anna", "", Q::kTooSimple},
    {"Tr0ub4dor&3x", "anna", "Anna Example", nullptr},
    {"correct horse battery staple", "anna", "Anna Example", nullptr},
    {"Zq8#mKp2wLx", "", "", nullptr},
};

TEST(PasswordQuality, RefusesEachWeakPasswordWithItsReason) {
  const Q quality;
  for (const TCase& c : kCases) {
    const auto refusal = quality.Refusal(c.Password, c.User, c.FullName);
    if (c.Reason == nullptr) {
      EXPECT_EQ(refusal, std::nullopt) << c.Password;
    } else {
      EXPECT_EQ(refusal, std::optional<std::string>(c.Reason)) << c.Password;
    }
  }
  try {
    quality.Check("elephantine", "anna", "");
    ADD_FAILURE() << "accepted";
  } catch (const EUserError& e) {
    EXPECT_EQ(e.Message(), "The password is a dictionary word.");
  }
  EXPECT_NO_THROW(quality.Check("Zq8#mKp2wLx", "anna", ""));
}

TEST(PasswordQuality, EachSettingTurnsItsCheckOff) {
  struct TOff {
    bool TzelPasswordQualitySettings::*Flag;
    const char* Reason;
  };
  const TOff offs[] = {{&TzelPasswordQualitySettings::RefuseCommonPasswords, Q::kCommon},
                       {&TzelPasswordQualitySettings::RefuseSimilarToNames, Q::kLikeUserName},
                       {&TzelPasswordQualitySettings::RefuseSimilarToNames, Q::kLikeFullName},
                       {&TzelPasswordQualitySettings::RefuseDictionaryWords, Q::kDictionaryWord},
                       {&TzelPasswordQualitySettings::RefuseDictionaryWords, Q::kTooSimple}};
  for (const TOff& off : offs) {
    TzelPasswordQualitySettings settings;
    settings.RefuseCommonPasswords = settings.RefuseSimilarToNames = settings.RefuseDictionaryWords = false;
    settings.*off.Flag = true;
    const Q only(settings);
    settings.*off.Flag = false;
    const Q none(settings);
    for (const TCase& c : kCases) {
      if (c.Reason != off.Reason) continue;
      EXPECT_EQ(only.Refusal(c.Password, c.User, c.FullName), std::optional<std::string>(c.Reason)) << c.Password;
      EXPECT_EQ(none.Refusal(c.Password, c.User, c.FullName), std::nullopt) << c.Password;
    }
  }
}

TEST(PasswordQuality, AMissingDictionaryIsAnErrorNotAPass) {
  TzelPasswordQualitySettings settings;
  settings.DictionaryPath = "/nonexistent/cracklib_dict";
  EXPECT_THROW(Q{settings}, Exception);
  settings.RefuseDictionaryWords = false;
  EXPECT_EQ(Q(settings).Refusal("elephantine", "anna", ""), std::nullopt);
}

}  // namespace
}  // namespace quelm

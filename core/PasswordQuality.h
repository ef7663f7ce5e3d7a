// Checks of a new password beyond its length: refused when it is one of the
// most commonly used passwords (a list shipped with the library), too like
// the user's name or full name, or a word of cracklib's dictionary (also
// backwards, or with a few letters changed), each with a plain reason. The
// name and dictionary checks are libpwquality's and cracklib's; each check
// can be turned off.
//
// Length is not checked here (TzelSecurityServices::CheckNewPassword does
// that): a password too short for cracklib to judge passes the dictionary
// check.
//
// Thread safety: Refusal and Check may be called from any thread at once
// (cracklib's calls are serialised). Lifetime: the checker holds its own
// copy of the common passwords and of libpwquality's settings.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelm {

// Which checks run; a plain value.
struct TzelPasswordQualitySettings {
  bool RefuseCommonPasswords = true;
  bool RefuseSimilarToNames = true;
  bool RefuseDictionaryWords = true;
  // cracklib's dictionary, without its .pwd/.pwi/.hwm ending; empty means
  // cracklib's own (Debian's cracklib-runtime installs it).
  std::string DictionaryPath;
};

class TzelPasswordQuality {
 public:
  static constexpr const char* kCommon = "The password is one of the most commonly used passwords.";
  static constexpr const char* kLikeUserName = "The password is too similar to the user name.";
  static constexpr const char* kLikeFullName = "The password is too similar to the full name.";
  static constexpr const char* kDictionaryWord = "The password is a dictionary word.";
  static constexpr const char* kTooSimple = "The password is too simple.";

  // Raises Exception when the dictionary check is on and the dictionary
  // cannot be read.
  explicit TzelPasswordQuality(TzelPasswordQualitySettings settings = {});
  ~TzelPasswordQuality();
  TzelPasswordQuality(const TzelPasswordQuality&) = delete;
  TzelPasswordQuality& operator=(const TzelPasswordQuality&) = delete;

  const TzelPasswordQualitySettings& Settings() const { return FSettings; }

  // Why `password` may not be set for the user `userName` with `fullName`
  // (either may be empty), or nullopt when nothing stands against it. The
  // reasons are the constants above, checked in that order; kTooSimple is
  // cracklib's finding of a run or repetition (an "abcdefgh" or "aaaaaaaa")
  // and comes with the dictionary check.
  std::optional<std::string> Refusal(std::string_view password, std::string_view userName,
                                     std::string_view fullName) const;
  // Raises EUserError with the Refusal's reason, if there is one.
  void Check(std::string_view password, std::string_view userName, std::string_view fullName) const;

 private:
  class TImpl;
  TzelPasswordQualitySettings FSettings;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace quelm

#include <quelm/core/PasswordQuality.h>

#include <pwquality.h>

#include <mutex>
#include <unordered_set>

#include <quelm/platform/rtl/SysUtils.h>

// core/resources/CommonPasswords.txt, compiled in (core/CMakeLists.txt).
extern const unsigned char quelm_common_passwords[];
extern const std::size_t quelm_common_passwords_size;

namespace quelm {

namespace {

struct TSettingsFree {
  void operator()(pwquality_settings_t* s) const { pwquality_free_settings(s); }
};
using TSettings = std::unique_ptr<pwquality_settings_t, TSettingsFree>;

// libpwquality's settings with every check of its own off (length, classes,
// repeats and sequences are the application's matter), and only `dictionary`
// or the name checks on.
TSettings MakeSettings(bool dictionary, const std::string& path) {
  TSettings s(pwquality_default_settings());
  if (!s) throw Exception("Not enough memory for the password checks.");
  const std::pair<int, int> values[] = {
      {PWQ_SETTING_MIN_LENGTH, 6},  // its lowest
      {PWQ_SETTING_DIG_CREDIT, 0}, {PWQ_SETTING_UP_CREDIT, 0}, {PWQ_SETTING_LOW_CREDIT, 0},
      {PWQ_SETTING_OTH_CREDIT, 0}, {PWQ_SETTING_MIN_CLASS, 0}, {PWQ_SETTING_MAX_REPEAT, 0},
      {PWQ_SETTING_MAX_CLASS_REPEAT, 0}, {PWQ_SETTING_MAX_SEQUENCE, 0}, {PWQ_SETTING_GECOS_CHECK, 0},
      {PWQ_SETTING_DICT_CHECK, dictionary ? 1 : 0}, {PWQ_SETTING_USER_CHECK, dictionary ? 0 : 1},
  };
  for (const auto& [setting, value] : values)
    if (pwquality_set_int_value(s.get(), setting, value) != 0)
      throw Exception("The password checks cannot be set up.");
  if (dictionary && !path.empty() && pwquality_set_str_value(s.get(), PWQ_SETTING_DICT_PATH, path.c_str()) != 0)
    throw Exception("The password checks cannot be set up.");
  return s;
}

struct TVerdict {
  int Code = 0;
  std::string Detail;  // cracklib's finding, for a failed dictionary check
};

// One libpwquality check; the detail it gives is released here.
TVerdict Run(pwquality_settings_t* s, const std::string& password, const char* user) {
  void* aux = nullptr;
  TVerdict v;
  v.Code = pwquality_check(s, password.c_str(), nullptr, user, &aux);
  if (v.Code == PWQ_ERROR_CRACKLIB_CHECK && aux != nullptr) v.Detail = static_cast<const char*>(aux);
  char buf[256];
  pwquality_strerror(buf, sizeof buf, v.Code, aux);
  return v;
}

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

class TzelPasswordQuality::TImpl {
 public:
  std::unordered_set<std::string> Common;
  std::mutex Mutex;  // cracklib keeps state between calls; the settings change per call
  TSettings Names;
  TSettings Dictionary;

  // The dictionary's reason, kTooSimple's, or none.
  std::optional<std::string> DictionaryRefusal(const std::string& password) {
    const TVerdict v = Run(Dictionary.get(), password, nullptr);
    if (v.Code == PWQ_ERROR_PALINDROME) return kTooSimple;
    if (v.Code != PWQ_ERROR_CRACKLIB_CHECK) return std::nullopt;
    if (Contains(v.Detail, "error loading dictionary"))
      throw Exception("The password dictionary cannot be read: install cracklib-runtime or turn the check off.");
    if (Contains(v.Detail, "dictionary word")) return kDictionaryWord;  // also "(reversed) dictionary word"
    if (Contains(v.Detail, "simplistic") || Contains(v.Detail, "DIFFERENT") || Contains(v.Detail, "whitespace"))
      return kTooSimple;
    // Length (the application's rule) and the server account's own name and
    // details, which cracklib also looks at, are no concern here.
    return std::nullopt;
  }

  std::optional<std::string> NamesRefusal(const std::string& password, const std::string& user,
                                          const std::string& fullName) {
    if (pwquality_set_str_value(Names.get(), PWQ_SETTING_BAD_WORDS, fullName.c_str()) !=
        0)
      throw Exception("The password checks cannot be set up.");
    // A palindrome, which libpwquality refuses before it compares names,
    // would hide a name in it; one byte that is in no name ends that.
    const TVerdict v = Run(Names.get(), password + '\x01', user.empty() ? nullptr : user.c_str());
    pwquality_set_str_value(Names.get(), PWQ_SETTING_BAD_WORDS, "");
    if (v.Code == PWQ_ERROR_USER_CHECK) return kLikeUserName;
    if (v.Code == PWQ_ERROR_BAD_WORDS) return kLikeFullName;
    return std::nullopt;
  }
};

TzelPasswordQuality::TzelPasswordQuality(TzelPasswordQualitySettings settings)
    : FSettings(std::move(settings)), FImpl(std::make_unique<TImpl>()) {
  if (FSettings.RefuseCommonPasswords) {
    const std::string_view text(reinterpret_cast<const char*>(quelm_common_passwords), quelm_common_passwords_size);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      const std::string line = Trim(text.substr(at, end - at));
      if (!line.empty() && line.front() != '#') FImpl->Common.insert(LowerCase(line));
      at = end + 1;
    }
  }
  FImpl->Names = MakeSettings(false, {});
  FImpl->Dictionary = MakeSettings(true, FSettings.DictionaryPath);
  // A dictionary that cannot be read is found now, not at the first
  // password, and never lets every word through.
  if (FSettings.RefuseDictionaryWords && FImpl->DictionaryRefusal("password") != kDictionaryWord)
    throw Exception("The password dictionary cannot be read: install cracklib-runtime or turn the check off.");
}

TzelPasswordQuality::~TzelPasswordQuality() = default;

std::optional<std::string> TzelPasswordQuality::Refusal(std::string_view password, std::string_view userName,
                                                        std::string_view fullName) const {
  const std::string plain(password);
  if (FSettings.RefuseCommonPasswords && FImpl->Common.contains(LowerCase(plain))) return kCommon;
  std::lock_guard lock(FImpl->Mutex);
  if (FSettings.RefuseSimilarToNames) {
    if (auto r = FImpl->NamesRefusal(plain, std::string(userName), std::string(fullName))) return r;
  }
  if (FSettings.RefuseDictionaryWords) return FImpl->DictionaryRefusal(plain);
  return std::nullopt;
}

void TzelPasswordQuality::Check(std::string_view password, std::string_view userName,
                                std::string_view fullName) const {
  if (auto reason = Refusal(password, userName, fullName)) throw EUserError(*reason);
}

}  // namespace quelm

// Mail to a real SMTP server on loopback: Debian's aiosmtpd
// (peers/smtp_sink.py), which parses what it accepts as a mail reader would
// and reports it, in the clear or behind STARTTLS with a certificate
// authority made for the test and a login.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <quelm/core/Mailer.h>

#include "tests/net/NetTestSupport.h"

namespace quelm {
namespace {

using nlohmann::json;
using test_support::ExpectNoSecret;
using test_support::TPeerProcess;
using test_support::TSilentServer;
using test_support::TTempDir;

const std::string kLink = "https://app.example.test/reset?token=Qx7-secret-token-not-for-logs";
const std::string kPassword = "sink-pass-4f0e-not-for-logs";

// 2024-02-29 13:05:09 UTC
TzelWallClock FixedClock() {
  return [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1709211909)); };
}

// The sink, started for one test with `options`, stopped after it.
class TSink {
 public:
  explicit TSink(std::vector<std::string> options) {
    std::vector<std::string> argv{QUELM_PYTHON3, std::string(QUELM_PEERS_SOURCE) + "/smtp_sink.py"};
    argv.insert(argv.end(), options.begin(), options.end());
    FPeer = std::make_unique<TPeerProcess>(argv);
    const auto line = FPeer->ReadLine(std::chrono::seconds(60));
    if (!line || !line->starts_with("Listening on ")) throw std::runtime_error("the SMTP sink did not start");
    Port = std::stoi(line->substr(13));
  }
  // The report of the next message it accepted; null when none came.
  json Next() {
    const auto line = FPeer->ReadLine(std::chrono::seconds(10));
    return line ? json::parse(*line) : json();
  }
  std::string Url() const { return "smtp://127.0.0.1:" + std::to_string(Port); }
  int Port = 0;

 private:
  std::unique_ptr<TPeerProcess> FPeer;
};

class Mailer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::PeerAvailable(QUELM_PYTHON3, "/usr/lib/python3/dist-packages/aiosmtpd"))
      GTEST_SKIP() << "python3 or aiosmtpd is missing";
  }
  TzelMailSettings Settings(const std::string& url) {
    TzelMailSettings s;
    s.Server = url;
    s.Sender = "noreply@example.test";
    s.SenderName = "Quelm Security";
    return s;
  }
  std::string LoginFile(const std::string& user, const std::string& password) {
    const std::string file = FDir.Path() + "/login";
    std::ofstream(file) << user << "\n" << password << "\n";
    return file;
  }
  // Runs `send`, which must fail, with no secret in what it says.
  void ExpectNotSent(const std::function<void()>& send, const char* context) {
    SCOPED_TRACE(context);
    try {
      send();
      ADD_FAILURE() << "sent";
    } catch (const EMailError& e) {
      EXPECT_STREQ(e.what(), "The mail could not be sent.");
      ExpectNoSecret(e.what(), {kLink, kPassword});
      ExpectNoSecret(e.Detail(), {kLink, kPassword});
    }
  }

  TTempDir FDir;
};

TEST_F(Mailer, DeliversTextThatAMailReaderReadsBack) {
  TSink sink({});
  TzelMailSettings s = Settings(sink.Url());
  s.RequireStartTls = false;
  s.SenderName = "Sécurité Quelm";
  TzelMailer mailer(s, FixedClock());
  // A line of a lone dot, an overlong line and a subject and name that are
  // not ASCII arrive as written.
  const std::string text = "Bonjour Zoë,\n\nOpen this link within 30 minutes:\n" + kLink + "\n.\n" +
                           std::string(300, 'w') + "\r\nThe end.\n";
  const std::string subject = "Réinitialisation de votre mot de passe pour la console de sécurité Quelm";
  mailer.Send({"zoe@example.test", subject, text});

  const json got = sink.Next();
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["mail_from"], "noreply@example.test");
  EXPECT_EQ(got["rcpt_tos"], json::array({"zoe@example.test"}));
  EXPECT_EQ(got["tls"], false);
  EXPECT_EQ(got["headers"]["Subject"], subject);
  EXPECT_EQ(got["headers"]["From"], "Sécurité Quelm <noreply@example.test>");
  EXPECT_EQ(got["headers"]["To"], "zoe@example.test");
  EXPECT_EQ(got["headers"]["Date"], "Thu, 29 Feb 2024 13:05:09 +0000");
  EXPECT_TRUE(std::regex_match(got["headers"]["Message-ID"].get<std::string>(),
                               std::regex("<[A-Za-z0-9_-]{22}@example\\.test>")));
  EXPECT_EQ(got["content_type"], "text/plain");
  EXPECT_EQ(got["charset"], "utf-8");
  EXPECT_EQ(got["defects"], json::array());
  // The text as sent, each line ending in CRLF.
  std::string expected;
  for (char c : text) {
    if (c == '\n' && !expected.ends_with('\r')) expected += '\r';
    expected += c;
  }
  EXPECT_EQ(got["text"], expected);
  // No line of the message is longer than a mail reader wants.
  const std::string raw = got["raw"];
  for (std::size_t at = 0, end; at < raw.size(); at = end + 1) {
    end = raw.find('\n', at);
    if (end == std::string::npos) end = raw.size();
    EXPECT_LE(end - at, 78u) << raw.substr(at, end - at);
  }
}

TEST_F(Mailer, NoValueCanAddAHeader) {
  TzelMailer mailer(Settings("smtp://127.0.0.1:1"), FixedClock());
  const std::vector<std::pair<const char*, TzelMailMessage>> refused = {
      {"recipient with a line break", {"a@example.test\r\nBcc: all@example.test", "Hi", "x"}},
      {"recipient with a bare LF", {"a@example.test\nBcc: all@example.test", "Hi", "x"}},
      {"two recipients", {"a@example.test, b@example.test", "Hi", "x"}},
      {"recipient with a name", {"A <a@example.test>", "Hi", "x"}},
      {"subject with a line break", {"a@example.test", "Hi\r\nBcc: all@example.test", "x"}},
      {"subject with a bare CR", {"a@example.test", "Hi\rBcc: all@example.test", "x"}},
      {"subject with a control character", {"a@example.test", "Hi\x1B", "x"}},
      {"subject not UTF-8", {"a@example.test", "caf\xE9", "x"}},
      {"text not UTF-8", {"a@example.test", "Hi", "caf\xE9"}},
  };
  for (const auto& [name, message] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW(mailer.Compose(message), EMailError);
  }
  // A subject that looks like an encoded word is encoded itself, so a
  // reader shows it as typed.
  const std::string m = mailer.Compose({"a@example.test", "=?UTF-8?B?SGk=?=", "x"});
  EXPECT_EQ(m.find("Subject: =?UTF-8?B?SGk=?=\r\n"), std::string::npos);

  const std::vector<std::pair<const char*, bool>> addresses = {
      {"a@example.test", true}, {"first.last+tag@mail.example.test", true}, {"o'brien@example.test", true},
      {"a@localhost", true},    {"", false},                               {"a", false},
      {"@example.test", false}, {"a@", false},                             {"a@@example.test", false},
      {"a b@example.test", false}, {".a@example.test", false},             {"a..b@example.test", false},
      {"a@-example.test", false},  {"a@example..test", false},             {"\"a\"@example.test", false},
      {"a@[127.0.0.1]", false},    {"zoë@example.test", false},
  };
  for (const auto& [address, valid] : addresses) EXPECT_EQ(IsMailAddress(address), valid) << address;
  EXPECT_FALSE(IsMailAddress(std::string(250, 'a') + "@b.test"));
}

TEST_F(Mailer, SendsBehindStartTlsWithALogin) {
  const auto certs = test_support::MakeCertificates(FDir.Path());
  TSink sink({"--tls", certs.Cert, certs.Key, "--require-starttls", "--login", "mailer", kPassword});
  TzelMailSettings s = Settings(sink.Url());
  s.CaFile = certs.Ca;
  s.LoginFile = LoginFile("mailer", kPassword);
  TzelMailer(s).Send({"zoe@example.test", "Reset", kLink});
  const json got = sink.Next();
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["tls"], true);
  EXPECT_EQ(got["login"], "mailer");
  EXPECT_EQ(got["text"], kLink);

  TzelMailSettings wrong = s;
  wrong.LoginFile = LoginFile("mailer", kPassword + "x");
  ExpectNotSent([&] { TzelMailer(wrong).Send({"zoe@example.test", "Reset", kLink}); }, "wrong password");
  TzelMailSettings untrusted = s;
  untrusted.CaFile.clear();
  ExpectNotSent([&] { TzelMailer(untrusted).Send({"zoe@example.test", "Reset", kLink}); }, "unknown authority");
}

TEST_F(Mailer, RefusesToSendInTheClearOrToWaitForever) {
  TSink plain({});
  ExpectNotSent([&] { TzelMailer(Settings(plain.Url())).Send({"zoe@example.test", "Reset", kLink}); },
                "STARTTLS required, none offered");
  // The next message the sink has is the one sent in the clear on purpose.
  TzelMailSettings clear = Settings(plain.Url());
  clear.RequireStartTls = false;
  TzelMailer(clear).Send({"zoe@example.test", "In the clear", "x"});
  EXPECT_EQ(plain.Next()["headers"]["Subject"], "In the clear");

  TSilentServer silent;
  TzelMailSettings s = Settings("smtp://127.0.0.1:" + std::to_string(silent.Port));
  s.TotalTimeout = std::chrono::milliseconds(300);
  ExpectNotSent([&] { TzelMailer(s).Send({"zoe@example.test", "Reset", kLink}); }, "silent server");
}

TEST_F(Mailer, RefusesSettingsThatCannotBeSafe) {
  const std::vector<std::pair<const char*, std::function<void(TzelMailSettings&)>>> cases = {
      {"http address", [](TzelMailSettings& s) { s.Server = "http://mail.example.test"; }},
      {"user in the address", [](TzelMailSettings& s) { s.Server = "smtp://user:pw@mail.example.test"; }},
      {"path in the address", [](TzelMailSettings& s) { s.Server = "smtp://mail.example.test/x"; }},
      {"port out of range", [](TzelMailSettings& s) { s.Server = "smtp://mail.example.test:99999"; }},
      {"port given twice", [](TzelMailSettings& s) { s.Server = "smtp://mail.example.test:25"; s.Port = 587; }},
      {"sender with a line break", [](TzelMailSettings& s) { s.Sender = "a@example.test\r\nBcc: b@example.test"; }},
      {"sender name with a line break", [](TzelMailSettings& s) { s.SenderName = "Quelm\r\nBcc: b@example.test"; }},
      {"login in the clear", [this](TzelMailSettings& s) {
         s.RequireStartTls = false;
         s.LoginFile = LoginFile("mailer", kPassword);
       }},
      {"login file without a password", [this](TzelMailSettings& s) { s.LoginFile = LoginFile("mailer", ""); }},
      {"unbounded time-out", [](TzelMailSettings& s) { s.TotalTimeout = std::chrono::hours(1); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    TzelMailSettings s = Settings("smtp://mail.example.test");
    change(s);
    try {
      TzelMailer mailer(s);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      ExpectNoSecret(e.what(), {kPassword});
    }
  }
  EXPECT_NO_THROW(TzelMailer(Settings("smtps://[::1]:2465")));
}

}  // namespace
}  // namespace quelm

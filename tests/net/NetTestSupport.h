// What the tests of the clients of outside services share: whether a peer
// can be run here, the throw-away certificate authority of the peers that
// speak TLS, a server that never answers, and the check that a text holds none of the secrets of a test.
// Thread safety: call from the thread that runs the test.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/PeerProcess.h"

namespace quelm::test_support {

// Whether the program `program` (QUELM_NODE or QUELM_PYTHON3, found when the
// build was configured) is there, and `needed` with it; records a failure
// when it is not but must be ($QUELM_REQUIRE_PEERS=1). A test skips itself
// when this is false.
inline bool PeerAvailable(const std::string& program, const std::filesystem::path& needed = {}) {
  std::error_code ignored;
  if (!program.empty() && (needed.empty() || std::filesystem::exists(needed, ignored))) return true;
  const char* require = std::getenv("QUELM_REQUIRE_PEERS");
  if (require && std::string_view(require) == "1")
    ADD_FAILURE() << "the peer " << (program.empty() ? "program" : program) << " (" << needed.string()
                  << ") is needed but missing";
  return false;
}

// A certificate authority made for the test, and a certificate for
// 127.0.0.1 and localhost that it signed (peers/make_ca.sh), in `dir`.
struct TTestCertificates {
  std::string Ca, Cert, Key;
};

inline TTestCertificates MakeCertificates(const std::string& dir) {
  TPeerProcess openssl({"bash", std::string(QUELM_PEERS_SOURCE) + "/make_ca.sh", dir});
  EXPECT_EQ(openssl.Stop(std::chrono::seconds(60)), 0) << "make_ca.sh failed";
  return {dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
}

// A loopback socket that takes connections and never answers.
class TSilentServer {
 public:
  TSilentServer() {
    FFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(FFd, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(FFd, 8) != 0 ||
        getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("cannot listen");
    Port = ntohs(a.sin_port);
  }
  ~TSilentServer() { close(FFd); }
  int Port = 0;

 private:
  int FFd = -1;
};

// Fails the test when `text` holds any of `secrets` (the empty ones aside).
inline void ExpectNoSecret(std::string_view text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (!s.empty()) {
      EXPECT_EQ(text.find(s), std::string_view::npos) << "a secret shows in: " << text;
    }
  }
}

}  // namespace quelm::test_support

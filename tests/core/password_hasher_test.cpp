// The hashing helper process: it answers as libsodium does, keeps none of
// the program's descriptors, and a helper that died leaves the hashing to
// the caller without a wrong answer.
#include "core/internal/PasswordHasher.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <quelm/platform/rtl/Log.h>

namespace quelm::core_detail {
namespace {

constexpr std::uint64_t kOps = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kMem = crypto_pwhash_MEMLIMIT_INTERACTIVE;

std::string MadeHere(const std::string& plain) {
  char out[crypto_pwhash_STRBYTES];
  EXPECT_EQ(crypto_pwhash_str(out, plain.data(), plain.size(), kOps, kMem), 0);
  return out;
}

TEST(PasswordHasher, AnswersAsTheLibraryDoesOnEveryChannel) {
  ASSERT_GE(sodium_init(), 0);
  TPasswordHasher hasher(2);
  const std::string here = MadeHere("made here");
  for (int channel : {0, 1}) {
    ASSERT_TRUE(hasher.Separate(channel));
    std::string hash;
    ASSERT_EQ(hasher.Hash(channel, std::string_view("s3cret\0with a nul", 17), kOps, kMem, hash), 0);
    EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
    EXPECT_EQ(crypto_pwhash_str_verify(hash.c_str(), "s3cret\0with a nul", 17), 0) << "the helper's hash";
    EXPECT_EQ(hasher.Verify(channel, hash, std::string_view("s3cret\0with a nul", 17)), 0);
    EXPECT_NE(hasher.Verify(channel, hash, "s3cret"), 0);
    EXPECT_EQ(hasher.Verify(channel, here, "made here"), 0);
    EXPECT_NE(hasher.Verify(channel, "not a hash", "made here"), 0);
  }
}

// A helper holding the program's descriptors would keep its listening port
// taken, and its files open, after the program closed them.
TEST(PasswordHasher, TheHelperKeepsNoneOfTheProgramsDescriptors) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

  TPasswordHasher hasher(3);
  ASSERT_TRUE(hasher.Separate(0));
  close(listener);
  const int again = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "the port is still held";
  close(again);
  int open = 0;
  for ([[maybe_unused]] const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(hasher.HelperForTesting()) + "/fd"))
    ++open;
  EXPECT_EQ(open, 3 + 3) << "the standard streams and the three channels";
}

TEST(PasswordHasher, AHelperThatDiedLeavesTheWorkToTheCaller) {
  TPasswordHasher hasher(1);
  ASSERT_TRUE(hasher.Separate(0));
  const std::string hash = MadeHere("still checked");
  kill(hasher.HelperForTesting(), SIGKILL);
  EXPECT_EQ(hasher.Verify(0, hash, "still checked"), 0);
  EXPECT_FALSE(hasher.Separate(0));
  EXPECT_NE(hasher.Verify(0, hash, "wrong"), 0);
  std::string made;
  ASSERT_EQ(hasher.Hash(0, "new one", kOps, kMem, made), 0);
  EXPECT_EQ(crypto_pwhash_str_verify(made.c_str(), "new one", 7), 0);
}

// A child forked beside other threads could hang in the allocator: made
// while another thread runs, the hasher forks nothing, says so, and answers
// all the same.
TEST(PasswordHasher, MadeBesideAnotherThreadItStartsNoHelperAndComputesItself) {
  std::vector<std::string> logged;
  LibraryLog().SetSink([&](const std::string& line) { logged.push_back(line); });
  std::latch done(1);
  std::thread other([&] { done.wait(); });
  {
    TPasswordHasher hasher(2);
    EXPECT_FALSE(hasher.Separate(0));
    EXPECT_EQ(hasher.HelperForTesting(), -1);
    std::string made;
    ASSERT_EQ(hasher.Hash(1, "made here", kOps, kMem, made), 0);
    EXPECT_EQ(hasher.Verify(0, made, "made here"), 0);
  }
  done.count_down();
  other.join();
  LibraryLog().SetSink({});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("the security services were made while 2 threads ran"), std::string::npos) << logged[0];
}

}  // namespace
}  // namespace quelm::core_detail

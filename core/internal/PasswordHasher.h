// argon2id hashing and verification in a helper process of its own.
//
// Every argon2id computation maps, fills and unmaps PasswordMemLimit bytes.
// A process's mappings change under one lock, which every thread of the
// process also needs whenever its heap grows or shrinks: hashing beside the
// threads that answer requests made a static file wait for seconds. The
// helper is forked once, when the hasher is made (early, while the program
// is small, since the helper keeps a copy of the pages the program had
// then), and serves one channel per hashing worker, each on a thread of its
// own. It is forked only while the process runs one thread, the only state
// in which a forked child may go on to allocate; made later, the hasher
// starts none and says so in the library's log. A helper that cannot be
// started, or a channel whose helper died, leaves the computation to the
// calling thread, as the library would do without a helper.
//
// Thread safety: a channel is used by one thread at a time; different
// channels may be used at once. Lifetime: the helper ends with the hasher.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelm::core_detail {

class TPasswordHasher {
 public:
  // Starts the helper with `channels` channels (at least one).
  explicit TPasswordHasher(int channels);
  ~TPasswordHasher();
  TPasswordHasher(const TPasswordHasher&) = delete;
  TPasswordHasher& operator=(const TPasswordHasher&) = delete;

  // crypto_pwhash_str_verify's answer: 0 when `plain` matches `hash`.
  // REQUIRES: 0 <= channel < the channels.
  int Verify(int channel, const std::string& hash, std::string_view plain);
  // crypto_pwhash_str's answer; on 0, `out` is the argon2id string.
  int Hash(int channel, std::string_view plain, std::uint64_t opsLimit, std::size_t memLimit, std::string& out);
  // Whether a helper process computes for the channel (for tests).
  bool Separate(int channel) const;
  // The helper's process id, -1 for none (for tests).
  pid_t HelperForTesting() const { return FHelper; }

 private:
  // Sends one request and reads its answer; false when the helper is gone.
  bool Exchange(int channel, const std::string& request, std::string& answer);
  std::vector<int> FSockets;  // the parent's end of each channel; -1 = none
  pid_t FHelper = -1;
};

}  // namespace quelm::core_detail

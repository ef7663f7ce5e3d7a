// A PostgreSQL server of one test's own, for tests that stop and restart the
// server under a running program: the shared server of $QUELM_TEST_PG is
// every test's, and not theirs to restart. It listens on a loopback port
// only, keeps its data in a fresh folder of the system's temporary folder,
// and is run as the packaged "postgres" account when the test runs as root
// (as scripts/pg_server.sh runs the shared one). Every wait for the server is
// bounded by pg_ctl's own timeout.
//
// Thread safety: one thread drives it; the server it runs may be used from
// any. Lifetime: the server is stopped and its folder removed with the
// object.
#pragma once

#include <string>

namespace quelm::test_support {

class TOwnPgServer {
 public:
  // Whether the server's programs are installed (and, for root, the account
  // to run them as exists). A test skips itself without them, or fails when
  // $QUELM_REQUIRE_PG is 1 (PgServerAvailable records that failure).
  static bool Installed();

  // Makes a fresh cluster and starts it. Raises std::runtime_error, with the
  // server's log, when it cannot.
  TOwnPgServer();
  ~TOwnPgServer();
  TOwnPgServer(const TOwnPgServer&) = delete;
  TOwnPgServer& operator=(const TOwnPgServer&) = delete;

  // A libpq connection string for the server's superuser and its "postgres"
  // database; the password comes from a password file, on no command line.
  const std::string& Setting() const { return FSetting; }

  // How the server stops: "fast" ends every session at once and shuts down
  // cleanly; "immediate" kills the server processes, as a crash would, and
  // the next start recovers.
  enum class TStopMode { Fast, Immediate };
  // Each returns once the server is down, or accepts connections again.
  // Raise std::runtime_error when pg_ctl fails.
  void Stop(TStopMode mode);
  void Start();
  void Restart(TStopMode mode);

 private:
  void Create();              // the cluster, started
  void Discard() noexcept;    // the server stopped, the folder removed
  // pg_ctl `action` with `mode` (-m) when not empty, and the server's
  // options for a start.
  void PgCtl(const std::string& action, const std::string& mode);

  std::string FBin;
  std::string FDir;
  std::string FSetting;
  std::string FOptions;  // the server's command line
  int FPort = 0;
  bool FRunning = false;
};

// Whether a TOwnPgServer can be made; records a failure when it cannot and
// $QUELM_REQUIRE_PG is 1.
bool OwnPgServerAvailable();

}  // namespace quelm::test_support

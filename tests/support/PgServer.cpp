#include "tests/support/PgServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quelm::test_support {

namespace {

namespace fs = std::filesystem;

// The newest installed server's programs, "" when there is none.
std::string BinDir() {
  std::error_code ec;
  std::vector<std::pair<int, std::string>> found;
  for (const fs::directory_entry& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string version = e.path().filename().string();
    const fs::path bin = e.path() / "bin";
    if (fs::exists(bin / "pg_ctl", ec) && fs::exists(bin / "initdb", ec))
      found.emplace_back(std::atoi(version.c_str()), bin.string());
  }
  if (found.empty()) return {};
  return std::max_element(found.begin(), found.end())->second;
}

// The account the server runs as when the test runs as root; null otherwise.
const passwd* ServerAccount() { return geteuid() == 0 ? getpwnam("postgres") : nullptr; }

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// Runs `argv` with its output appended to `log`, as the server's account
// when the test runs as root, and waits for it; its exit status.
int Run(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const passwd* account = ServerAccount();
  const uid_t uid = account != nullptr ? account->pw_uid : 0;
  const gid_t gid = account != nullptr ? account->pw_gid : 0;
  const long maxFd = sysconf(_SC_OPEN_MAX);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Only calls safe after a fork in a program with threads, until exec.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) _exit(126);
    // The server outlives this call: it must hold none of the test's
    // sockets and files.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
      for (long fd = 3; fd < maxFd; ++fd) close(static_cast<int>(fd));
    if (account != nullptr && (setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RandomPassword() {
  std::random_device random;
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (int i = 0; i < 24; ++i) out += kAlphabet[random() % (sizeof kAlphabet - 1)];
  return out;
}

const char* ModeName(TOwnPgServer::TStopMode mode) {
  return mode == TOwnPgServer::TStopMode::Fast ? "fast" : "immediate";
}

}  // namespace

bool TOwnPgServer::Installed() { return !BinDir().empty() && (geteuid() != 0 || ServerAccount() != nullptr); }

bool OwnPgServerAvailable() {
  if (TOwnPgServer::Installed()) return true;
  const char* required = std::getenv("QUELM_REQUIRE_PG");
  if (required != nullptr && std::string(required) == "1")
    ADD_FAILURE() << "QUELM_REQUIRE_PG=1 but the PostgreSQL server's programs are not installed";
  return false;
}

TOwnPgServer::TOwnPgServer() : FBin(BinDir()) {
  if (FBin.empty()) throw std::runtime_error("PostgreSQL server programs not found");
  char dir[] = "/tmp/quelm-own-pg.XXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("cannot make a folder for the server");
  FDir = dir;
  try {
    Create();
  } catch (...) {
    Discard();  // no destructor runs for a constructor that raises
    throw;
  }
}

void TOwnPgServer::Create() {
  const passwd* account = ServerAccount();
  const std::string password = RandomPassword();
  {
    std::ofstream(FDir + "/pw") << password << '\n';
  }
  if (account != nullptr && (chown(FDir.c_str(), account->pw_uid, account->pw_gid) != 0 ||
                             chown((FDir + "/pw").c_str(), account->pw_uid, account->pw_gid) != 0))
    throw std::runtime_error("cannot hand the server's folder to its account");
  if (Run({FBin + "/initdb", "-D", FDir + "/data", "-U", "quelm", "--pwfile=" + FDir + "/pw", "-A", "scram-sha-256",
           "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"},
          FDir + "/initdb.log") != 0)
    throw std::runtime_error("initdb failed:\n" + Tail(FDir + "/initdb.log"));
  std::random_device random;
  for (int tries = 0; tries < 5 && !FRunning; ++tries) {
    FPort = 20000 + static_cast<int>(random() % 20000);
    FOptions = "-c listen_addresses=127.0.0.1 -p " + std::to_string(FPort) + " -c unix_socket_directories=" + FDir +
               // A commit it acknowledged survives an immediate stop, as on a
               // real server: only the machine's own crash could lose one.
               " -c fsync=off -c max_connections=50";
    try {
      PgCtl("start", "");
      FRunning = true;
    } catch (const std::runtime_error&) {
      // Most likely the port is taken: another one.
    }
  }
  if (!FRunning) throw std::runtime_error("the server did not start:\n" + Tail(FDir + "/server.log"));
  const std::string passfile = FDir + "/pgpass";
  {
    std::ofstream(passfile) << "127.0.0.1:" << FPort << ":*:quelm:" << password << '\n';
  }
  chmod(passfile.c_str(), 0600);
  FSetting = "host=127.0.0.1 port=" + std::to_string(FPort) + " dbname=postgres user=quelm passfile=" + passfile +
             " connect_timeout=10";
}

TOwnPgServer::~TOwnPgServer() { Discard(); }

void TOwnPgServer::Discard() noexcept {
  try {
    if (FRunning)
      Run({FBin + "/pg_ctl", "-D", FDir + "/data", "-m", "immediate", "-w", "-t", "60", "stop"}, FDir + "/ctl.log");
  } catch (...) {
    // Out of memory: the folder goes all the same.
  }
  FRunning = false;
  std::error_code ec;
  fs::remove_all(FDir, ec);
}

void TOwnPgServer::PgCtl(const std::string& action, const std::string& mode) {
  std::vector<std::string> argv = {FBin + "/pg_ctl", "-D", FDir + "/data", "-l", FDir + "/server.log", "-w", "-t", "60"};
  if (!mode.empty()) {
    argv.push_back("-m");
    argv.push_back(mode);
  }
  argv.push_back("-o");
  argv.push_back(FOptions);
  argv.push_back(action);
  if (Run(argv, FDir + "/ctl.log") != 0)
    throw std::runtime_error("pg_ctl " + action + " failed:\n" + Tail(FDir + "/ctl.log") + Tail(FDir + "/server.log"));
}

void TOwnPgServer::Stop(TStopMode mode) {
  PgCtl("stop", ModeName(mode));
  FRunning = false;
}

void TOwnPgServer::Start() {
  PgCtl("start", "");
  FRunning = true;
}

void TOwnPgServer::Restart(TStopMode mode) {
  PgCtl("restart", ModeName(mode));
  FRunning = true;
}

}  // namespace quelm::test_support

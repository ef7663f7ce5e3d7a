// Times the audit viewer over a large trail in SQLite: the first page as the
// server makes it (the dialog's Execute and the page's render, through the
// headless host), the next older page, and the first page under each kind of
// filter. Each figure is the median of several runs.
//
//   bench_audit_viewer [entries] [runs]
//
// Defaults: 1,000,000 entries, 15 runs. The entries name 1,000 acting users
// and 10,000 subjects over 20 actions, one second apart.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <quelm/core/AuditLog.h>
#include <quelm/core/CoreInit.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/db/SQLiteDS.h>
#include <quelm/platform/iw/IWApplication.h>
#include <quelm/platform/iw/IWForm.h>
#include <quelm/platform/iw/TestHost.h>
#include "tests/support/HostForm.h"
#include <quelm/security/uIWAuditDlg.h>
#include <quelm/security/uIWAuditForm.h>
#include "bench/BenchClock.h"

using namespace quelm;

namespace {

using bench::MedianMs;
using bench::Ms;
using bench::TClock;

using test_support::THostForm;

// Rows made by the database itself from the numbers given: trusted SQL.
void Populate(TSQLiteConnection& c, long entries) {
  c.ExecuteScript(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(entries - 1) +
      ")"
      "  INSERT INTO AuditLog(Time, UserName, Address, Action, Subject, Details) SELECT "
      "strftime('%Y-%m-%dT%H:%M:%S.000Z', 1700000000 + i, 'unixepoch'), 'admin' || (i % 1000), "
      "'10.0.' || (i % 250) || '.1', 'Action' || (i % 20), 'user' || (i % 10000), 'permission P' || (i % 97) "
      "FROM n;"
      "COMMIT;");
}

}  // namespace

int main(int argc, char** argv) {
  const long entries = argc > 1 ? std::stol(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 15;
  RegisterSecurityCoreClasses();
  const std::string path =
      (std::filesystem::temp_directory_path() / ("bench_audit_" + std::to_string(getpid()) + ".db")).string();
  auto connection = TSQLiteConnection::Open(path);
  auto started = TClock::now();
  CreateDefaultSecuritySchema(*connection);
  Populate(*connection, entries);
  std::printf("entries: %ld (written in %.0f ms)\n", entries, Ms(TClock::now() - started));

  TIWTestHost host;
  THostForm& page = host.Show<THostForm>();
  TzelSecurityManager* manager = CreateDefaultSecurityManager(connection, host.Application().SessionOwner());
  auto* dialog = new TzelIWAuditDlg(&page);
  dialog->SetSecurityManager(manager);

  const double open = MedianMs(runs, [&] {
    dialog->Execute();
    host.Render();
    host.Click("btClose");
  });
  std::printf("first page, opened and rendered (server time): %.2f ms (goal: under 100 ms)\n", open);

  dialog->Execute();
  host.Render();
  const double older = MedianMs(runs, [&] {
    host.Click("btOlder");
    host.Click("btNewer");
  });
  std::printf("older page and back, two requests: %.2f ms\n", older);

  TzelAuditLog& log = *manager->AuditLog();
  struct TFilterCase {
    const char* Name;
    TzelAuditFilter Filter;
  };
  std::vector<TFilterCase> filters(8);
  filters[0].Name = "none";
  filters[1].Name = "acting user";
  filters[1].Filter.UserName = "admin7";
  filters[2].Name = "subject";
  filters[2].Filter.Subject = "user4242";
  filters[3].Name = "action";
  filters[3].Filter.Action = "Action3";
  filters[4].Name = "time range";
  filters[4].Filter.From = "2023-11-20";
  filters[4].Filter.To = "2023-11-21";
  filters[5].Name = "text";
  filters[5].Filter.Text = "P42";
  filters[6].Name = "last week";
  filters[6].Filter.From = AuditTime(std::chrono::system_clock::time_point(
      std::chrono::seconds(1700000000 + entries - 7 * 86400)));
  filters[7].Name = "before day 2";
  filters[7].Filter.To = "2023-11-16";
  for (const TFilterCase& f : filters) {
    std::size_t shown = 0;
    const double ms = MedianMs(runs, [&] { shown = log.ReadPage(f.Filter, 0, 51).size(); });
    std::printf("first page, filter %-12s: %.2f ms (%zu entries)\n", f.Name, ms, shown);
  }
  TzelAuditFilter rare;
  rare.Text = "no such text";
  const double scan = MedianMs(3, [&] { log.ReadPage(rare, 0, 51); });
  std::printf("text found nowhere (reads every entry): %.2f ms\n", scan);

  connection.reset();
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  return 0;
}

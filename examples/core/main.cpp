// The security core alone, in a program with no web pages: users, groups and
// grants in the default SQLite schema, a sign-in, and permission checks.
//
//   quelm-example-core [DATABASE]      (default: a fresh example-core.db)
#include <cstdio>
#include <iostream>
#include <string>

#include <quelm/core/Bindings.h>
#include <quelm/core/DefaultSchema.h>
#include <quelm/core/SecurityManager.h>
#include <quelm/platform/db/SQLiteDS.h>

using namespace quelm;

int main(int argc, char** argv) {
  const std::string database = argc > 1 ? argv[1] : "example-core.db";
  std::remove(database.c_str());
  try {
    auto security = CreateDefaultSecurityManager(TSQLiteConnection::Open(database));
    TzelUserBindary& users = security->UserBindary();
    TzelGroupBindary& groups = security->GroupBindary();

    users.AddUser("anna", "Anna Example", "anna-Secret-42");
    users.AddUser("ben", "Ben Example", "ben-Secret-42");
    groups.AddGroup("Payroll", "Pays the salaries");
    groups.GroupPermissions().GrantPermission("Payroll", "EditSalary");
    groups.GroupMembershipBindary().AddMember("anna", "Payroll");
    users.UserPermissions().GrantPermission("ben", "ApproveLeave");

    for (const char* user : {"anna", "ben"})
      for (const char* permission : {"EditSalary", "ApproveLeave"})
        std::cout << user << (security->UserHasPermission(user, permission) ? " may " : " may not ") << permission
                  << '\n';

    const TzelLoginResult signIn = security->Login("anna", "anna-Secret-42", "127.0.0.1");
    std::cout << "anna signs in: " << (signIn.Succeeded() ? "yes" : signIn.Message()) << '\n';
    std::cout << "the signed-in user may EditSalary: "
              << (security->CurrentUserHasPermission("EditSalary") ? "yes" : "no") << '\n';
  } catch (const std::exception& e) {
    std::cerr << "quelm-example-core: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

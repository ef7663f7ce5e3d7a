#!/usr/bin/env bash
# The library as an application developer gets it:
#  1. installed into a temporary prefix, holding only public headers and no
#     demo or test pages, and a quelm-design that runs from there;
#  2. a separate CMake project outside the source tree (examples/) finds the
#     package and builds both examples with no include path or flag of its
#     own; the web example serves its sign-in page and signs in over HTTP;
#  3. the examples built with nothing but the compiler and pkg-config's
#     flags, the core example run;
#  4. a project that adds the source tree with add_subdirectory, GoogleTest
#     made unfindable, builds the libraries and nothing else.
#   tests/package/check.sh [build-dir]     (default build/ci, already built)
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)
build=$(cd "${1:-build/ci}" && pwd)
jobs=${QUELM_JOBS:-$(nproc 2>/dev/null || echo 2)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "package check: $*" >&2; exit 1; }
# says TEXT COMMAND...: COMMAND succeeds and its output holds TEXT. The
# output is read whole before it is searched: "COMMAND | grep -q" would let
# grep stop at the first match, and under pipefail the writer's SIGPIPE then
# fails the check now and then, or passes a check meant to fail.
says() { local text=$1 out; shift; out=$("$@") || return 1; grep -qF -- "$text" <<<"$out"; }

echo "-- the README's example is examples/web/main.cpp"
sed -n '/<!-- example:web -->/,/<!-- \/example:web -->/p' README.md | sed '1,2d;$d' | sed '$d' > "$work/readme-example.cpp"
diff -u examples/web/main.cpp "$work/readme-example.cpp" || fail "README.md's example differs from examples/web/main.cpp"

echo "-- install into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
# Each layer keeps its uninstalled headers in an internal/ folder: none of
# them is installed, and no installed header includes one.
for internal in $(git ls-files '*/internal/*.h' | xargs -n1 basename); do
  if [ -n "$(find "$prefix/include" -name "$internal")" ]; then fail "internal header $internal installed"; fi
done
if grep -rlE '#include "[^"]*/internal/' "$prefix/include" >/dev/null; then
  fail "an installed header includes an internal one: $(grep -rlE '#include "[^"]*/internal/' "$prefix/include" | head -3)"
fi
[ -f "$prefix/include/quelm/security/uIWSecDlg.h" ] || fail "public headers missing"
[ -f "$prefix/include/quelm/Version.h" ] || fail "Version.h missing"
for page in TDemoLoginForm TDemoMainForm TIWSampleForm; do
  if grep -rqa "$page" "$prefix/lib"; then fail "the installed libraries hold the layout $page"; fi
done
says "TzelIWSecurityDlg  (palette image TZELIWSECURITYDLG, 24x24" "$prefix/bin/quelm-design" palette ||
  fail "the installed quelm-design does not list the palette"

echo "-- the examples against the installed package"
cmake -S examples -B "$work/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples" -j "$jobs" >/dev/null
says "anna may EditSalary" "$work/examples/core/quelm-example-core" "$work/core.db" || fail "the core example"
# The core with one store links that store's client library only.
if says libpq ldd "$work/examples/core/quelm-example-core"; then
  fail "the core example, which uses SQLite only, links libpq"
fi
QUELM_EXAMPLE_WEB="$work/examples/web/quelm-example-web" QUELM_TEST_TMP="$work" \
  "$build/tests/examples/examples_web_example_test"

echo "-- the examples through pkg-config, from the temporary prefix"
pc() { PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config "$@"; }
pc --exists quelm || fail "no pkg-config file"
[ "$(cd "$(pc --variable=includedir quelm)" && pwd)" = "$(cd "$prefix/include" && pwd)" ] ||
  fail "quelm.pc names $(pc --variable=includedir quelm), not the prefix it was installed into"
# shellcheck disable=SC2046  # the flags are words
c++ -o "$work/pc-core" examples/core/main.cpp $(pc --cflags --libs quelm) || fail "the core example through pkg-config"
says "anna may EditSalary" "$work/pc-core" "$work/pc-core.db" || fail "the core example built through pkg-config"
# The web example's own layouts are embedded by CMake only; linking it shows
# that the flags name every library the pages need.
# shellcheck disable=SC2046
c++ -o "$work/pc-web" examples/web/main.cpp $(pc --cflags --libs quelm) || fail "the web example through pkg-config"

echo "-- add_subdirectory without GoogleTest"
cmake -S tests/package/subdir -B "$work/subdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  --no-warn-unused-cli -DQUELM_SOURCE_DIR="$src" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
cmake --build "$work/subdir" -j "$jobs" >/dev/null
says "Quelm IW Security" "$work/subdir/consumer" || fail "the add_subdirectory consumer"
if ninja -C "$work/subdir" -t targets all | grep -v testhost | grep -E '(_test|quelm-demo|quelm-example|bench_)[^:]*:' >/dev/null; then
  fail "add_subdirectory built tests, benchmarks, the demo or examples"
fi
echo "Package checks passed."

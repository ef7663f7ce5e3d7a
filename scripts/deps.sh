# Sourced by the other scripts: makes sure the Debian packages a step needs
# are installed. As root it installs what is missing; otherwise it prints the
# one command to run and stops.
quelm_need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages. Run:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
}

# The second factors and password checks: TOTP (liboath), QR codes
# (libqrencode), passkeys (libfido2, libcbor, and OpenSSL's libcrypto, which
# libfido2 links and the tests use to make P-256 keys), password quality
# (libpwquality, with cracklib's dictionary from cracklib-runtime). The
# OpenID Connect client and the mailer: libcurl and libcjose (with libjansson,
# which its pkg-config file asks for).
QUELM_BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libsqlite3-dev libsodium-dev libboost-dev nlohmann-json3-dev zlib1g-dev libpq-dev
                      liboath-dev libqrencode-dev libfido2-dev libcbor-dev libssl-dev libpwquality-dev cracklib-runtime
                      libcurl4-openssl-dev libcjose-dev libjansson-dev)
# The loopback peers of the identity and mail tests: the SMTP sink, and the
# openssl command that makes their throw-away certificates.
QUELM_TEST_PACKAGES=(libgtest-dev libgmock-dev python3-aiosmtpd openssl)
# The pages' fallback for Tahoma in the browser that shows them.
QUELM_FONT_PACKAGES=(fonts-liberation)
QUELM_BENCH_PACKAGES=(wrk nginx)
# The PostgreSQL runs of the dataset and core suites need a server; a
# developer without one (and without root) runs them skipped.
QUELM_PG_PACKAGES=(postgresql)
# The format and lint checks (scripts/lint.sh): clang-format with
# git-clang-format, clang-tidy with run-clang-tidy.
QUELM_LINT_PACKAGES=(clang-format clang-tidy)
# The fuzz targets: Debian's clang and its libFuzzer runtime.
QUELM_FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# Node.js is only needed for the browser tests; a machine that already has a
# node (from any source) keeps it.
quelm_need_node() {
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    quelm_need_packages nodejs npm
  fi
}

# QUELM_JOBS caps the parallel build and test jobs (default: every core).
quelm_jobs() {
  local n
  n=${QUELM_JOBS:-$(nproc 2>/dev/null || echo 2)}
  echo "$n"
}

# Sourced by scripts/test.sh: a throw-away PostgreSQL server on a loopback
# port for the tests, run as an ordinary user (the packaged "postgres" account
# when started as root), with its data in a fresh folder that is removed when
# it stops. quelm_pg_start exports QUELM_TEST_PG, a libpq connection string
# for the server's superuser; quelm_pg_stop ends the server.

quelm_pg_bindir() {
  local d
  d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$d" ] && [ -x "$d/pg_ctl" ] && echo "$d"
}

quelm_pg_start() {
  local bin runas=() port tries password
  bin=$(quelm_pg_bindir) || { echo "PostgreSQL server binaries not found" >&2; return 1; }
  QUELM_PG_DIR=$(mktemp -d /tmp/quelm-pg.XXXXXX)
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin postgres
    chown postgres: "$QUELM_PG_DIR"
    runas=(runuser -u postgres --)
  fi
  # The superuser's password is made here and handed to libpq through a
  # password file, so it stands on no command line.
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  printf '%s\n' "$password" >"$QUELM_PG_DIR/pw"
  [ ${#runas[@]} -gt 0 ] && chown postgres: "$QUELM_PG_DIR/pw"
  "${runas[@]}" "$bin/initdb" -D "$QUELM_PG_DIR/data" -U quelm --pwfile="$QUELM_PG_DIR/pw" -A scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 >"$QUELM_PG_DIR/initdb.log" 2>&1 ||
    { cat "$QUELM_PG_DIR/initdb.log" >&2; return 1; }
  for tries in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 20000))
    if "${runas[@]}" "$bin/pg_ctl" -D "$QUELM_PG_DIR/data" -l "$QUELM_PG_DIR/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$QUELM_PG_DIR -c fsync=off \
            -c synchronous_commit=off -c full_page_writes=off -c max_connections=400" start >/dev/null; then
      printf '127.0.0.1:%s:*:quelm:%s\n' "$port" "$password" >"$QUELM_PG_DIR/pgpass"
      chmod 600 "$QUELM_PG_DIR/pgpass"
      export QUELM_TEST_PG="host=127.0.0.1 port=$port dbname=postgres user=quelm passfile=$QUELM_PG_DIR/pgpass"
      export QUELM_TEST_PG_PASSWORD="$password"
      echo "PostgreSQL test server on 127.0.0.1:$port"
      return 0
    fi
  done
  cat "$QUELM_PG_DIR/server.log" >&2
  return 1
}

quelm_pg_stop() {
  [ -n "${QUELM_PG_DIR:-}" ] && [ -d "$QUELM_PG_DIR/data" ] || return 0
  local bin runas=()
  bin=$(quelm_pg_bindir)
  [ "$(id -u)" -eq 0 ] && runas=(runuser -u postgres --)
  "${runas[@]}" "$bin/pg_ctl" -D "$QUELM_PG_DIR/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$QUELM_PG_DIR"
  QUELM_PG_DIR=
}

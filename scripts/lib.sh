# shellcheck shell=bash
# What the scripts, the database fixtures and the package tests share;
# sourced. The package tests' helpers report through the caller's `fail`
# and write dpkg's output to gd_dpkg_log when it is set.

gd_tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# gd_port_in_use HOST PORT: something listens there.
gd_port_in_use() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# gd_wait_for SECONDS COMMAND...: polls until COMMAND succeeds.
gd_wait_for() {
  local tries=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The fixtures' database and account for the tests (GD_DB_NAME, GD_DB_USER
# and GD_DB_PASS of their env files); the account may grant.
gd_admin_sql() {
  cat <<'SQL'
CREATE DATABASE gd_test;
CREATE USER 'gd_admin'@'%' IDENTIFIED VIA mysql_native_password USING PASSWORD('gd-admin-pw');
GRANT ALL PRIVILEGES ON *.* TO 'gd_admin'@'%' WITH GRANT OPTION;
SQL
}
gd_admin_env() { printf 'GD_DB_USER=gd_admin\nGD_DB_PASS=gd-admin-pw\nGD_DB_NAME=gd_test\n'; }

# gd_table_sql DB: makes database DB with the service's table, as
# dist/meterdatahour.sql defines it, and leaves DB the current one.
gd_table_sql() {
  printf 'CREATE DATABASE %s;\nUSE %s;\n' "$1" "$1"
  cat "$gd_tree/dist/meterdatahour.sql"
}

# gd_select BUILD YEAR MONTH DAY [LAST_ID]: the select of a pass, from the
# service's own template (gd_select, built in BUILD).
gd_select() { "$1/tests/package/gd_select" "$2" "$3" "$4" "${5:-0}"; }

# gd_with_settings DIR COMMAND...: COMMAND in a mount namespace of its own
# with DIR bound over /etc/tarvolen; the machine's own settings stay as they
# are, only an empty mount point is made if missing. COMMAND takes the
# shell's place (exec): started with &, $! is COMMAND's process.
gd_with_settings() {
  mkdir -p /etc/tarvolen
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare -m sh -c 'd=$1; shift; mount --make-rprivate / && mount --bind "$d" /etc/tarvolen && exec "$@"' \
    sh "$@"
}

# gd_build_package WORK: builds the package into WORK/out (log in
# WORK/package.log) and prints the path of the .deb; at the lowest
# priority, as it may run beside suites that must not be starved.
gd_build_package() {
  (cd "$gd_tree" && gd_idle && scripts/package "$1/out") >"$1/package.log" 2>&1 || {
    tail -n 40 "$1/package.log" >&2
    fail "scripts/package failed (see $1/package.log)"
  }
  ls "$1"/out/group-days_*_amd64.deb
}

# gd_fresh_root ROOT [RELEASE]: ROOT made afresh from the Debian root of
# tests/package/boot-root (bookworm unless told), which is made once and
# kept outside the clone.
gd_fresh_root() {
  local base
  base=$("$gd_tree/tests/package/boot-root" --release "${2:-bookworm}") || fail "no ${2:-bookworm} root"
  rm -rf "$1"
  mkdir -p "$1"
  tar -C "$1" -xf "$base"
}

# gd_rate_unit RUN OUT UNIT [ARG...]: systemd-analyze verify says nothing
# and security rates the unit at most 2.0, run through RUN (the command
# that enters the root); prints the rating line, the whole rating to OUT.
gd_rate_unit() {
  local run=$1 out=$2 unit=$3 said
  shift 3
  said=$("$run" systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $said"
  [ -z "$said" ] || fail "systemd-analyze verify $unit: $said"
  # --threshold: an exposure above 2.0 fails.
  "$run" systemd-analyze security "$@" --threshold=20 "$unit" >"$out" 2>&1 ||
    fail "$unit: exposure above 2.0: $(tail -n 1 "$out")"
  tail -n 1 "$out"
}

# gd_purge_keeps RUN ROOT FILE: purging through RUN keeps the operator's
# FILE, and the user and group that may read it, and removes the rest.
gd_purge_keeps() {
  local run=$1 root=$2 file=$3 sum
  sum=$(sha256sum <"$root$file")
  "$run" dpkg --purge group-days >>"${gd_dpkg_log:-/dev/null}" 2>&1 || fail "purge failed"
  [ "$(sha256sum <"$root$file")" = "$sum" ] || fail "$file changed"
  [ ! -e "$root/usr/sbin/group_days" ] || fail "binary left after purge"
  [ ! -e "$root/etc/systemd/system/multi-user.target.wants/group_days.service" ] ||
    fail "unit still enabled after purge"
  "$run" dpkg-statoverride --list /etc/tarvolen >/dev/null && fail "statoverride left"
  "$run" getent passwd group_days >/dev/null || fail "user removed while $file needs it"
  "$run" getent group group_days >/dev/null || fail "group removed while $file needs it"
  return 0
}

# gd_purge_clean RUN ROOT DEB: with no settings file left, installing DEB
# (a path inside the root) again and purging leaves no user, group or
# directory.
gd_purge_clean() {
  local run=$1 root=$2 deb=$3
  "$run" dpkg -i "$deb" >>"${gd_dpkg_log:-/dev/null}" 2>&1 || fail "reinstallation failed"
  "$run" dpkg --purge group-days >>"${gd_dpkg_log:-/dev/null}" 2>&1 || fail "purge failed"
  [ ! -e "$root/etc/tarvolen" ] || fail "/etc/tarvolen left after purge"
  "$run" getent passwd group_days >/dev/null && fail "user left after purge"
  "$run" getent group group_days >/dev/null && fail "group left after purge"
  return 0
}

# For a part that only works: the lowest priority for the rest of the
# (sub)shell it is called in and what it starts.
gd_idle() { renice -n 19 -p "$BASHPID" >/dev/null; }

# Parts of a run side by side: gd_part_start LOGDIR NAME COMMAND... starts
# COMMAND in the background with its output in LOGDIR/NAME.log;
# gd_parts_wait waits for every part started, says how long each took, shows
# the log of each that failed, and fails if one did.
gd_part_names=() gd_part_pids=() gd_part_logs=()
gd_part_start() {
  local dir=$1 name=$2
  shift 2
  mkdir -p "$dir"
  (
    began=$SECONDS
    status=0
    "$@" || status=$?
    echo "$((SECONDS - began))" >"$dir/$name.seconds"
    exit "$status"
  ) >"$dir/$name.log" 2>&1 &
  echo "$name: started, its log $dir/$name.log"
  gd_part_pids+=($!)
  gd_part_names+=("$name")
  gd_part_logs+=("$dir/$name.log")
}
gd_parts_wait() {
  local i status=0 log
  for i in "${!gd_part_pids[@]}"; do
    log=${gd_part_logs[$i]}
    if wait "${gd_part_pids[$i]}"; then
      echo "${gd_part_names[$i]}: passed in $(cat "${log%.log}.seconds") s ($log)"
    else
      status=1
      cat "$log" >&2
      echo "${gd_part_names[$i]}: FAILED in $(cat "${log%.log}.seconds" 2>/dev/null) s (the log above, $log)" >&2
    fi
  done
  gd_part_names=() gd_part_pids=() gd_part_logs=()
  return "$status"
}

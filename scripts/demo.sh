#!/usr/bin/env bash
# The updater's main job on an embedded default: a local download server with seven demo program
# files, a temporary installation (registry hives, program folder, database folder) and
# fornyer35 on the console against them. Needs no display. Exits 0 when every run behaved as
# expected.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD_DIR="${DEMO_BUILD_DIR:-build}"

bash scripts/setup.sh
cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
cmake --build "$BUILD_DIR" --target fornyer35 fornyer35_demo_server

DEMO="$(mktemp -d -t fornyer35-demo-XXXXXX)"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$DEMO"
}
trap cleanup EXIT

# The download server on 127.0.0.1, any free port; it prints the port first.
"$ROOT/$BUILD_DIR/app/fornyer35_demo_server" >"$DEMO/server.out" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 100); do
  [ -s "$DEMO/server.out" ] && break
  sleep 0.1
done
PORT="$(head -n1 "$DEMO/server.out")"
case "$PORT" in ''|*[!0-9]*) echo "demo: the download server did not start"; cat "$DEMO/server.out"; exit 1;; esac
echo "== Download server: http://127.0.0.1:$PORT/Downloads/ (seven program files)"

# The installation: program folder, database folder, registry hives (paths in the registry use
# the Windows separator; the platform maps them onto this file system).
mkdir -p "$DEMO/program" "$DEMO/data" "$DEMO/work" "$DEMO/config" "$DEMO/appdata" "$DEMO/machine"
PROGRAM_REG="$(printf '%s' "$DEMO/program/Velkor35.exe" | sed 's|\\|\\\\|g')"
DATA_REG="$(printf '%s' "$DEMO/data" | sed 's|\\|\\\\|g')"
cat >"$DEMO/config/user.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\\Software\\VELKOR\\Program]
"Navn"="$PROGRAM_REG"

[HKEY_CURRENT_USER\\Software\\VELKOR\\Database]
"StiAbs"="$DATA_REG"
REG
cat >"$DEMO/machine/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System]
"EnableLinkedConnections"=dword:00000001
REG

export VELKOR_REGISTRY_USER="$DEMO/config/user.reg"
export VELKOR_REGISTRY_MACHINE="$DEMO/machine/registry.reg"
export XDG_DATA_HOME="$DEMO/appdata"
export XDG_CONFIG_HOME="$DEMO/config"
export VELKOR_DOWNLOAD_HOST="127.0.0.1:$PORT"

FAILED=0
# Runs fornyer35 --console with the given arguments and checks that its output holds `expect`.
run() {
  local title="$1" expect="$2"
  shift 2
  echo
  echo "== $title"
  echo "\$ fornyer35 --console $*"
  local out
  out="$(cd "$DEMO/work" && "$ROOT/$BUILD_DIR/app/fornyer35" --console "$@" 2>&1)" || true
  printf '%s\n' "$out" | sed 's/^/   /'
  if printf '%s\n' "$out" | grep -qF -- "$expect"; then
    echo "-> as expected: $expect"
  else
    echo "-> NOT as expected (wanted: $expect)"
    FAILED=1
  fi
}

run "Full update, the database folder holds no database file" \
  "MessageBox error at 150,100: 3: Databasefilen kan ikke lokaliseres"

: >"$DEMO/data/VelkorBase35.abs"
run "Full update, the database file is there" \
  "Error: database engine not available"

run "Database only, a database file that does not exist" \
  "MessageBox error at 150,100: 3: Databasefilen kan ikke lokaliseres" "-DB:$DEMO/other/Mine.abs"

run "An empty database-only argument" \
  "MessageBox error at 150,100: 2: Databasefilen kan ikke lokaliseres" "-DB:"

echo
if [ "$FAILED" -ne 0 ]; then
  echo "demo: some runs did not behave as expected"
  exit 1
fi
echo "demo: every run behaved as expected. The schema upgrade and the download that follows it"
echo "need the database engine's preconditions check; until the engine serves it, a found"
echo "database file ends start-up with \"database engine not available\"."

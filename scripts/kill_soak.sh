#!/usr/bin/env bash
# Long runs of the kill tests: real processes killed with SIGKILL at random moments, then the next
# writer, then `dbtool check`, which must find the file clean with no repair.
#
#   bash scripts/kill_soak.sh [BUILD_DIR] [ROUNDS]
#
# 1. The kill tests of engine_storage_tests (a single-user committer; a shared writer killed while
#    allocating, committing or rolling back, followed by a new connection or by a connected
#    process) with ROUNDS kills each (default 2000).
# 2. dbtool import killed at random moments (ROUNDS / 20 times): the next writer is another
#    import (a small one into another table); then dbtool check must exit 0 with 0 problems and
#    no page left waiting for a writer.
set -euo pipefail
BUILD=${1:-build}
ROUNDS=${2:-2000}
cd "$(dirname "$0")/.."
cmake --build "$BUILD" -j2 --target engine_storage_tests dbtool

KILL_ROUNDS=$ROUNDS "$BUILD/tests/engine_storage_tests" \
  --gtest_filter='CommitKillTest.*:*SharedKillTest.*'

DBTOOL="$BUILD/tools/dbtool"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
DB="$WORK/soak.abs"
"$DBTOOL" create "$DB" > /dev/null
python3 - "$WORK/big.csv" "$WORK/small.csv" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("Id,Name\n")
    for i in range(200000):
        f.write(f"{i},row {i} of a long import that is killed\n")
with open(sys.argv[2], "w") as f:
    f.write("Id,Name\n")
    for i in range(50):
        f.write(f"{i},small {i}\n")
PY
COLUMNS='Id INTEGER NOT NULL, Name VARCHAR(60)'
KILLS=$((ROUNDS / 20))
for ((round = 0; round < KILLS; ++round)); do
  "$DBTOOL" import "$DB" "Big$round" "$WORK/big.csv" --columns "$COLUMNS" --primary-key Id \
    > /dev/null 2>&1 &
  pid=$!
  sleep "0.$((RANDOM % 900 + 50))"
  kill -9 "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
  # The next writer, then the check: clean, nothing left for a repair.
  "$DBTOOL" import "$DB" "Small$round" "$WORK/small.csv" --columns "$COLUMNS" \
    --primary-key Id > /dev/null
  out=$("$DBTOOL" check "$DB") || { echo "round $round: check failed:"; echo "$out"; exit 1; }
  if ! grep -q ' 0 problems$' <<< "$out" || grep -q 'next writer' <<< "$out"; then
    echo "round $round: not clean:"; echo "$out"; exit 1
  fi
done
echo "dbtool import killed $KILLS times: every check clean after the next writer"

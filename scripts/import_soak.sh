#!/usr/bin/env bash
# A longer run of the two import stress tests of tests/tools/csv_transfer_test.cpp, with real
# dbtool processes:
#   race   two `dbtool import --append` of the same rows started together, round after round:
#          exactly one succeeds, the other fails naming a duplicate key, every key is there once;
#   kill   `dbtool import` of a new table, then an append to it, each killed at a random moment:
#          the new table is absent (and the same import then succeeds) or whole, the appended one
#          has its old rows and none or all of the new ones, and the check is clean once the pages
#          of the killed process are given back (check --repair).
# Usage: scripts/import_soak.sh [race|kill|both] [rounds] [dbtool]   (defaults: both 500
# build/tools/dbtool). Exits 1 at the first round that breaks a rule, naming it.
set -uo pipefail
cd "$(dirname "$0")/.."
MODE="${1:-both}"
ROUNDS="${2:-500}"
DBTOOL="$(realpath "${3:-build/tools/dbtool}")"
WORK="$(mktemp -d /tmp/import_soak.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
DB="$WORK/soak.abs"

fail() { echo "round $1: $2" >&2; exit 1; }

rows() {  # rows FROM COUNT > file
  awk -v from="$1" -v n="$2" 'BEGIN { print "ID,NAME"; for (i = from; i < from + n; i++) print i ",row " i }'
}

table_rows() {  # the row count of table $1 ("" when absent)
  "$DBTOOL" tables "$DB" | awk -F'\t' -v t="$1" '$1 == t { print $2 }'
}

check_clean() {  # opened for writing first (a commit the kill interrupted is rolled back); only
  # pages of the killed process may be found: leaked ones, which check --repair gives back, and
  # new pages its interrupted commit had written, reported as record pages missing from their
  # directory (which --repair does not give back)
  local out
  "$DBTOOL" check "$DB" --repair > /dev/null 2>&1 && return 0
  out="$("$DBTOOL" check "$DB" 2> /dev/null)"
  if echo "$out" | grep -v "^20954 unreached used page: " | grep -v "^20960 record page not indexed: " |
      grep -qv " pages, "; then
    fail "$1" "the check found damage: $out"
  fi
  stray=$((stray + 1))
}

race() {
  rm -f "$DB"; "$DBTOOL" create "$DB" > /dev/null
  rows 0 10 > "$WORK/first.csv"
  "$DBTOOL" import "$DB" T "$WORK/first.csv" --columns 'ID INTEGER, NAME VARCHAR(20)' \
    --primary-key ID --no-sync > /dev/null || fail 0 "the first import failed"
  local total=10
  for ((r = 1; r <= ROUNDS; r++)); do
    rows "$total" 2000 > "$WORK/same.csv"
    "$DBTOOL" import "$DB" T "$WORK/same.csv" --append --no-sync > "$WORK/a.out" 2>&1 &
    local a=$!
    "$DBTOOL" import "$DB" T "$WORK/same.csv" --append --no-sync > "$WORK/b.out" 2>&1 &
    local b=$!
    wait $a; local ra=$?
    wait $b; local rb=$?
    [[ $(( (ra == 0) + (rb == 0) )) -eq 1 ]] || fail "$r" "exits $ra and $rb: $(cat "$WORK"/?.out)"
    cat "$WORK/a.out" "$WORK/b.out" | grep -q "line 2: duplicate key: " ||
      fail "$r" "no duplicate named: $(cat "$WORK"/?.out)"
    total=$((total + 2000))
    [[ "$(table_rows T)" == "$total" ]] || fail "$r" "$(table_rows T) rows, expected $total"
  done
  "$DBTOOL" check "$DB" > /dev/null || fail "$ROUNDS" "the check is not clean"
  echo "race: $ROUNDS rounds, $total rows, each key once"
}

kill_round() {  # kill_round ROUND: a killed import of a new table, then a killed append
  local r=$1 t="N$1"
  rm -f "$DB"; "$DBTOOL" create "$DB" > /dev/null
  "$DBTOOL" import "$DB" "$t" "$WORK/rows.csv" --columns 'ID INTEGER, NAME VARCHAR(20)' \
    --primary-key ID > /dev/null 2>&1 &
  local pid=$!
  sleep "0.$(printf '%03d' $((RANDOM % 250)))"; kill -9 $pid 2> /dev/null; wait $pid 2> /dev/null
  check_clean "$r"
  local n; n="$(table_rows "$t")"
  if [[ -z "$n" ]]; then
    absent=$((absent + 1))
    "$DBTOOL" import "$DB" "$t" "$WORK/rows.csv" --columns 'ID INTEGER, NAME VARCHAR(20)' \
      --primary-key ID > /dev/null || fail "$r" "the import after the kill failed"
  elif [[ "$n" != 20000 ]]; then
    fail "$r" "the new table has $n rows"
  fi
  "$DBTOOL" import "$DB" "$t" "$WORK/more.csv" --append > /dev/null 2>&1 &
  pid=$!
  sleep "0.$(printf '%03d' $((RANDOM % 250)))"; kill -9 $pid 2> /dev/null; wait $pid 2> /dev/null
  check_clean "$r"
  n="$(table_rows "$t")"
  [[ "$n" == 20000 || "$n" == 40000 ]] || fail "$r" "the appended table has $n rows"
}

kills() {
  rows 0 20000 > "$WORK/rows.csv"
  rows 20000 20000 > "$WORK/more.csv"
  absent=0 stray=0
  for ((r = 1; r <= ROUNDS; r++)); do kill_round "$r"; done
  echo "kill: $ROUNDS rounds, $absent kills before the commit of a new table," \
    "$stray left pages written by an interrupted commit"
}

case "$MODE" in
  race) race ;;
  kill) kills ;;
  both) race; kills ;;
  *) echo "usage: $0 [race|kill|both] [rounds] [dbtool]" >&2; exit 2 ;;
esac

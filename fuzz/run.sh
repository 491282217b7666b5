#!/usr/bin/env bash
# Runs each fuzz target for the given time, one after another at the lowest
# priority, each over its corpus in build/fuzz/corpus/<name> (kept between
# runs) seeded from fuzz/inputs/<name>. A finding is written to
# build/fuzz/findings/<name>/; the run goes on with the next target and the
# script fails at the end. Each run's log is build/fuzz/logs/<name>.log.
#
# Usage: fuzz/run.sh SECONDS TARGET...
set -uo pipefail

seconds="$1"
shift
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
failed=()

for name in "$@"; do
  exe="$build/fuzz/fuzz_$name"
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  seeds=()
  [ -d "$root/fuzz/inputs/$name" ] && seeds=("$root/fuzz/inputs/$name")
  echo "[fuzz] $name: ${seconds}s"
  nice -n 19 "$exe" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$log" 2>&1
  status=$?
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  if [ $status -eq 0 ]; then
    echo "[fuzz] $name: ${execs:-?} executions, nothing found"
  else
    echo "[fuzz] $name: FINDING (exit $status); see $log and $findings/"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "[fuzz] findings in: ${failed[*]}"
  exit 1
fi

#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each one for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]   (default: 60 s, every target)
# Environment: ORVEL_FUZZ_BUILD_DIR (default build/fuzz), ORVEL_FUZZ_CXX / ORVEL_FUZZ_CC
# (default clang++-16 / clang-16; Debian packages clang-16 and libclang-rt-16-dev).
# Inputs that break something are kept in <build>/crashes/<target>/; copy each into
# tests/fuzz_regressions/<target>/ so the unit tests replay it. Exit status 1 when any target
# found something.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build fuzz
source_dir="$PWD"

seconds="${1:-60}"
shift || true
all_targets=(url update_manifest minisign hand_over bundle_installer page_command dbus_reply)
targets=("${all_targets[@]}")
[[ $# -gt 0 ]] && targets=("$@")
build_dir="${ORVEL_FUZZ_BUILD_DIR:-build/fuzz}"
cxx="${ORVEL_FUZZ_CXX:-clang++-16}"
cc="${ORVEL_FUZZ_CC:-clang-16}"

if ! command -v "$cxx" >/dev/null; then
  echo "fuzz.sh: $cxx not found (apt-get install clang-16 libclang-rt-16-dev)" >&2
  exit 2
fi

cmake -S fuzz -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  >/dev/null
ninja -C "$build_dir" -j2 $(printf 'fuzz_%s ' "${targets[@]}")

# The archive target writes into a scratch directory of its own; memory is cheapest.
scratch_parent=/dev/shm
[[ -d "$scratch_parent" && -w "$scratch_parent" ]] || scratch_parent="${TMPDIR:-/tmp}"
scratch="$(mktemp -d "$scratch_parent/orvel-fuzz.XXXXXX")"
trap 'rm -rf -- "$scratch"' EXIT

summary=()
failed=0
cd "$build_dir"
for target in "${targets[@]}"; do
  mkdir -p "work/$target" "crashes/$target" logs
  log="logs/$target.log"
  regressions=()
  [[ -d "$source_dir/tests/fuzz_regressions/$target" ]] &&
    regressions=("$source_dir/tests/fuzz_regressions/$target")
  echo "== fuzz_$target for ${seconds}s (log: $build_dir/$log)"
  status=0
  ORVEL_FUZZ_SCRATCH="$scratch" "./fuzz_$target" -max_total_time="$seconds" -timeout=25 \
    -print_final_stats=1 -artifact_prefix="crashes/$target/" \
    "work/$target" "$source_dir/fuzz/corpus/$target" "${regressions[@]}" >"$log" 2>&1 ||
    status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  corpus="$(ls "work/$target" | wc -l)"
  if [[ $status -eq 0 ]]; then
    result=ok
  else
    failed=1
    artifact="$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)"
    result="FOUND (exit $status) ${artifact:+$build_dir/$artifact}"
    grep -m1 -E 'ERROR: |property broken|wrote outside' "$log" | sed 's/^/   /' || true
  fi
  summary+=("$(printf '%-18s %6ss %12s runs %6s corpus  %s' "$target" "$seconds" "${runs:-?}" \
    "$corpus" "$result")")
done

echo
echo "Fuzzing summary"
printf '%s\n' "${summary[@]}"
exit "$failed"

#!/usr/bin/env bash
# Builds Orvel and runs the whole test suite: first the formatting check of the C++ sources
# (clang-format, .clang-format), then every fuzz target for 30 s on its corpus
# (built with clang; a crash fails the run), then the unit, integration and GUI tests in the ci
# build (warnings as errors), then again built with AddressSanitizer and
# UndefinedBehaviorSanitizer. Beside these runs the Debian 13 stage (scripts/debian13.sh: this
# checkout built and tested in a Debian 13 root, and the package made here installed there):
# its root is made while the fuzzers run, and it builds and tests once the ci tree is built,
# while the ci and sanitizer tests run here. Its output is shown when it ends.
# Usage: scripts/test.sh [stage...]   (format, fuzz, debian13, or a preset such as ci or asan:
# those stages only, one after the other)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build run test
presets=("$@")
beside=""
if [ ${#presets[@]} -eq 0 ]; then
  presets=(format fuzz ci asan)
  beside=debian13
fi

# The Debian 13 stage beside the others: first its root (mostly downloads), then, once the ci
# tree it takes the package from is built, the stage itself.
debian13_log=build/debian13-stage.log
debian13_pid=""
if [ "$beside" = debian13 ]; then
  mkdir -p build
  echo "== debian13: beside the other stages (log: $debian13_log)"
  scripts/debian13.sh root >"$debian13_log" 2>&1 &
  debian13_pid=$!
fi
start_debian13_stage() {
  local root_status=0
  wait "$debian13_pid" || root_status=$?
  if [ "$root_status" -ne 0 ]; then
    debian13_pid=""
    debian13_failed=$root_status
    return
  fi
  scripts/debian13.sh >>"$debian13_log" 2>&1 &
  debian13_pid=$!
}
debian13_failed=0
for preset in "${presets[@]}"; do
  if [ "$preset" = format ]; then
    echo "== format: clang-format --dry-run -Werror over the C++ sources"
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
    continue
  fi
  if [ "$preset" = debian13 ] || [ "$preset" = trixie ]; then
    echo "== debian13: build and test in a Debian 13 root"
    scripts/debian13.sh
    continue
  fi
  if [ "$preset" = fuzz ]; then
    echo "== fuzz: every target for 30 s"
    scripts/fuzz.sh 30
    continue
  fi
  echo "== $preset: build and test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  if [ "$preset" = ci ] && [ -n "$debian13_pid" ]; then
    start_debian13_stage
  fi
  ctest --preset "$preset" --timeout 900 -j2
done

if [ "$beside" = debian13 ]; then
  if [ -n "$debian13_pid" ]; then
    wait "$debian13_pid" || debian13_failed=$?
  fi
  echo "== debian13: its output"
  cat "$debian13_log"
  if [ "$debian13_failed" -ne 0 ]; then
    echo "== debian13: failed with status $debian13_failed" >&2
    exit 1
  fi
fi

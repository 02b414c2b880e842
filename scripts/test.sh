#!/usr/bin/env bash
# Builds Orvel and runs the whole test suite: first the formatting check of the C++ sources
# (clang-format, .clang-format), then every fuzz target for 30 s on its corpus
# (built with clang; a crash fails the run), then the unit, integration and GUI tests in the ci
# build (warnings as errors), then again built with AddressSanitizer and
# UndefinedBehaviorSanitizer. The Debian 13 stage (scripts/debian13.sh: this checkout built and
# tested in a Debian 13 root, and the package made here installed there) runs when named; it
# is not yet part of the whole run, which it would take past its time.
# Usage: scripts/test.sh [stage...]   (format, fuzz, debian13, or a preset such as ci or asan:
# those stages only)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build run test
presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  presets=(format fuzz ci asan)
fi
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
  ctest --preset "$preset" --timeout 900 -j2
done

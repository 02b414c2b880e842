#!/usr/bin/env bash
# Builds Orvel and runs the whole test suite (unit, integration and GUI tests), first in the
# ci build (warnings as errors), then again built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
# Usage: scripts/test.sh [preset]   (a preset, e.g. ci or asan, runs that build only)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build run test
presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  presets=(ci asan)
fi
for preset in "${presets[@]}"; do
  echo "== $preset: build and test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" --timeout 900 -j2
done

#!/usr/bin/env bash
# Builds Orvel and runs the whole test suite: unit, integration and GUI tests.
# Usage: scripts/test.sh [preset]   (default: ci; "asan" runs it under the sanitizers)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"

scripts/install-deps.sh build run test
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" --timeout 900 -j2

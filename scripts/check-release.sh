#!/usr/bin/env bash
# The release checks the test command runs after the test suites: every build
# type compiles, and the installer's round trip under Wine passes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/check-build-types.sh"
bash "$root/scripts/install-test.sh"

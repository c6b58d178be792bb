#!/usr/bin/env bash
# The release checks: every build type compiles, and the installer's round
# trip under Wine passes. The test command runs the two itself, beside its
# suites (scripts/test.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/check-build-types.sh"
bash "$root/scripts/install-test.sh"

#!/usr/bin/env bash
# The demonstration behind `make demo`: for now it shows the built command
# line; the end-to-end road of a deployment replaces it.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/dorvane
echo "== $bin version"
"$bin" version
echo
echo "== $bin (the grouped help)"
"$bin"

#!/usr/bin/env bash
# The demo's wall time without its build: runs scripts/demo.sh ROUNDS times
# (default 5) with the programs of the build tree BUILD_DIR and prints each
# run's time and the median. As root (the bench makes network namespaces).
#
#   bash bench/demo/demo-time.sh BUILD_DIR [ROUNDS]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
if [[ $# -lt 1 ]]; then
    echo "usage: bash bench/demo/demo-time.sh BUILD_DIR [ROUNDS]" >&2
    exit 2
fi
build=$(realpath "$1")
rounds=${2:-5}
times=()
for ((round = 1; round <= rounds; round++)); do
    start=$(date +%s.%N)
    if ! KESTRANE_DEMO_BUILD=$build bash scripts/demo.sh >/dev/null 2>&1; then
        echo "demo-time: round $round: the demo failed" >&2
        exit 1
    fi
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')")
    printf 'round %d: %.2f s\n' "$round" "${times[-1]}"
done
printf 'median of %d: %.2f s\n' "$rounds" \
    "$(printf '%s\n' "${times[@]}" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')"

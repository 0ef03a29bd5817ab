#!/usr/bin/env bash
# Builds tests/unoptimised/LaneReads.cpp with no optimisation by each compiler given and runs it:
# the dispatched lane reads must give the one-sample interpolation in every lane.
# Usage: check_lane_reads.sh <source root> <output folder> <c++ compiler>...
set -euo pipefail
root=$1 out=$2
shift 2
mkdir -p "$out"
status=0
for compiler in "$@"; do
    exe="$out/lane-reads-$(basename "$compiler")"
    "$compiler" -std=c++20 -O0 -Wno-psabi -I"$root" "$root/tests/unoptimised/LaneReads.cpp" -o "$exe"
    if "$exe"; then
        echo "ok: $compiler"
    else
        echo "FAIL: built by $compiler with no optimisation, the lanes read other values"
        status=1
    fi
done
exit $status

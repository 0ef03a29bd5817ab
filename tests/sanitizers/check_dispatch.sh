#!/usr/bin/env bash
# Builds tests/sanitizers/DispatchLoads.cpp with clang under each sanitizer route of
# scripts/sanitize.sh and runs it: a dispatched function must not stop a sanitized program from
# loading. Usage: check_dispatch.sh <clang++> <source root> <output folder>
set -euo pipefail
compiler=$1 root=$2 out=$3
mkdir -p "$out"
status=0
for sanitize in address,undefined thread; do
    exe="$out/dispatch-loads-${sanitize//,/-}"
    "$compiler" -std=c++17 -O1 -g -fsanitize="$sanitize" -fno-omit-frame-pointer -fno-sanitize-recover=all \
        -I"$root" "$root/tests/sanitizers/DispatchLoads.cpp" -o "$exe"
    if "$exe"; then
        echo "ok: $sanitize"
    else
        echo "FAIL: the program built with -fsanitize=$sanitize did not run"
        status=1
    fi
done
exit $status

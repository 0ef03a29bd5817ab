#!/usr/bin/env bash
# Checks that a plug-in binary exports its format's entry points and nothing else: its defined
# dynamic symbols (nm -D --defined-only), less the linker's own section markers, are exactly the
# names given. Anything more (our classes, JUCE, binary data, template instantiations) would
# clash with a host's or another plug-in's copies of the same names.
# usage: check_bundle_exports.sh BINARY ENTRY_POINT...
set -euo pipefail

binary=${1:?plug-in binary}
shift
[ $# -gt 0 ] || { echo "FAIL: no entry points named"; exit 2; }
[ -f "$binary" ] || { echo "FAIL: no binary at $binary"; exit 1; }

exported=$(nm -D --defined-only "$binary" | awk '{ print $NF }' \
    | grep -vxE '__bss_start|_edata|_end|_init|_fini' | sort -u)
expected=$(printf '%s\n' "$@" | sort -u)

if [ "$exported" != "$expected" ]; then
    echo "FAIL: $binary exports other symbols than its entry points ($*)."
    echo "Unexpected: $(comm -23 <(echo "$exported") <(echo "$expected") | wc -l)"
    comm -23 <(echo "$exported") <(echo "$expected") | head -n 40 | c++filt
    missing=$(comm -13 <(echo "$exported") <(echo "$expected"))
    [ -z "$missing" ] || echo "Missing entry points: $missing"
    exit 1
fi
echo "$(basename "$binary"): exports only $(echo "$expected" | paste -sd' ')"

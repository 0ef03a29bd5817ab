#!/usr/bin/env bash
# Checks the built LV2 bundle as the LV2 tools see it:
#  - sord_validate reads its Turtle files beside the LV2 schemas and finds no error
#    except the few that JUCE's Turtle writer always makes (listed below, matched exactly);
#  - lv2ls lists the plug-in's URI on LV2_PATH, and lv2info describes it without complaint:
#    name, instrument class, its audio outputs and MIDI input;
#  - the plug-in names its licence (doap:license), and every parameter's default, minimum,
#    maximum and scale point values are decimals, as its float range asks (lv2lint's checks);
#  - what hosts show is Spanish: no port, group or scale point keeps the English label JUCE
#    gives it, and no empty IRI ("<>") lets lv2info show the file's own path as the author's
#    e-mail or homepage.
# usage: check_lv2_bundle.sh BUNDLE_DIR PLUGIN_URI
set -euo pipefail

bundle=${1:?bundle directory}
uri=${2:?plug-in URI}
[ -d "$bundle" ] || { echo "FAIL: no bundle at $bundle"; exit 1; }
bundle=$(cd "$bundle" && pwd) # lilv takes LV2_PATH entries as absolute paths only
shopt -s nullglob
ttl=("$bundle"/*.ttl)
[ ${#ttl[@]} -gt 0 ] || { echo "FAIL: no Turtle files in $bundle"; exit 1; }

# The vocabularies: every Turtle file of the LV2 schemas (core, atom, midi, options,
# buf-size, urid, state, patch, port-groups, ui, units, presets...) and schemas.lv2 (rdf, rdfs,
# owl, xsd, doap, foaf), as lv2-dev installs them.
schemas=()
if dpkg-query -W lv2-dev >/dev/null 2>&1; then
    while IFS= read -r f; do schemas+=("$f"); done < <(dpkg -L lv2-dev | grep -E '^/usr/lib/lv2/[^/]+\.lv2/[^/]+\.ttl$')
else
    schemas=(/usr/lib/lv2/*.lv2/*.ttl)
fi
[ ${#schemas[@]} -gt 0 ] || { echo "FAIL: no LV2 schema Turtle files found (install lv2-dev)"; exit 1; }

status=0

# JUCE's Turtle writer, not this project, makes these; each line is one error as sord_validate
# -l prints it, with the plug-in URI written as @URI@.
#  - doap:maintainer and doap:release on the plug-in: the doap vocabulary puts them on a
#    doap:Project, which an lv2:Plugin is not declared to be;
#  - the UI lists ui:noUserResize (a feature) as extension data and opts:interface (extension
#    data) as an optional feature;
#  - the program preset keeps its program number under a private key that no vocabulary defines;
#  - toggled and enumerated parameters carry lv2:portProperty, a property of ports. Any of the
#    plug-in's lv2:Parameter subjects stands as @PARAMETER@ here.
known_juce_errors=$(cat <<'EOF'
error: Subject not in domain <http://usefulinc.com/ns/doap#Project>	@URI@	http://usefulinc.com/ns/doap#maintainer
error: Subject not in domain <http://usefulinc.com/ns/doap#Project>	@URI@	http://usefulinc.com/ns/doap#release
error: Object not in range <http://lv2plug.in/ns/lv2core#ExtensionData>	@URI@:UI	http://lv2plug.in/ns/lv2core#extensionData	http://lv2plug.in/ns/extensions/ui#noUserResize
error: Object not in range <http://lv2plug.in/ns/lv2core#Feature>	@URI@:UI	http://lv2plug.in/ns/lv2core#optionalFeature	http://lv2plug.in/ns/ext/options#interface
error: Use of undefined property	@URI@:Program	0
error: Property <@URI@:Program> has no label	@URI@:Program	0
error: Subject not in domain <http://lv2plug.in/ns/lv2core#Port>	@URI@:@PARAMETER@	http://lv2plug.in/ns/lv2core#portProperty	http://lv2plug.in/ns/lv2core#enumeration
error: Subject not in domain <http://lv2plug.in/ns/lv2core#Port>	@URI@:@PARAMETER@	http://lv2plug.in/ns/lv2core#portProperty	http://lv2plug.in/ns/lv2core#toggled
EOF
)
known_juce_errors=${known_juce_errors//@URI@/$uri}

set +e
validation=$(sord_validate -l "${schemas[@]}" "${ttl[@]}" 2>&1)
set -e
echo "$validation" | tail -n 1
# The plug-in's parameters: each "plug:name" line whose next line says "a lv2:Parameter".
parameters=$(awk '/^plug:[^ \t]+$/ { name = substr($0, 6); next } name != "" && /a lv2:Parameter/ { print name } { name = "" }' "${ttl[@]}")
# A range error's message ends in a line break: join its continuation (a line starting with a
# tab) to it, drop the blank-node names (b123), which change from run to run, and write each
# parameter subject as @PARAMETER@.
errors=$(echo "$validation" | awk '/^\t/ { prev = prev $0; next } { if (prev != "") print prev; prev = $0 } END { if (prev != "") print prev }' \
    | grep -E '^(error|warning)' | sed -E 's/\tb[0-9]+(\t|$)/\1/g' \
    | awk -v uri="$uri" -v names="$parameters" '
        BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) known[uri ":" list[i]] = 1 }
        { m = split($0, field, "\t"); line = field[1]
          for (i = 2; i <= m; i++) line = line "\t" ((field[i] in known) ? uri ":@PARAMETER@" : field[i])
          print line }' || true)
unexpected=$(echo "$errors" | grep -vxF -e "" -f <(echo "$known_juce_errors") || true)
if [ -n "$unexpected" ]; then
    echo "FAIL: sord_validate found errors in the bundle's Turtle files:"
    echo "$unexpected"
    status=1
else
    echo "sord_validate: no errors besides $(echo "$errors" | grep -c . || true) known ones from JUCE's Turtle writer"
fi
if echo "$validation" | grep -qE '^(Skipping file|error reading)'; then
    echo "FAIL: sord_validate could not read every file:"
    echo "$validation" | grep -E '^(Skipping file|error reading)'
    status=1
fi

export LV2_PATH
LV2_PATH=$(dirname "$bundle")
listed=$(lv2ls 2>&1)
if ! grep -qxF "$uri" <<<"$listed"; then
    echo "FAIL: lv2ls on LV2_PATH=$LV2_PATH does not list $uri:"
    echo "$listed"
    status=1
fi

set +e
info=$(lv2info "$uri" 2>"${TMPDIR:-/tmp}/lv2info.$$.err")
info_status=$?
set -e
info_errors=$(cat "${TMPDIR:-/tmp}/lv2info.$$.err")
rm -f "${TMPDIR:-/tmp}/lv2info.$$.err"
if [ $info_status -ne 0 ] || [ -n "$info_errors" ]; then
    echo "FAIL: lv2info $uri failed or complained:"
    echo "$info_errors"
    status=1
fi
expect() {
    if ! grep -qE "$1" <<<"$info"; then
        echo "FAIL: lv2info does not show $2"
        status=1
    fi
}
expect '^[[:space:]]*Name:[[:space:]]+Sonvara Orvel$' 'the name "Sonvara Orvel"'
expect 'http://lv2plug.in/ns/ext/urid#map$' 'urid:map among the required features'
expect 'Type:[[:space:]]+http://lv2plug.in/ns/ext/atom#AtomPort' 'an atom port'
# An instrument: at least two audio outputs and no audio input.
outputs=$(awk '/^\tPort [0-9]+:/ { audio = 0; out = 0 } /#AudioPort/ { audio = 1 } /#OutputPort/ { out = 1 } /Symbol:/ { if (audio && out) n++ } END { print n + 0 }' <<<"$info")
inputs=$(awk '/^\tPort [0-9]+:/ { audio = 0; inp = 0 } /#AudioPort/ { audio = 1 } /#InputPort/ { inp = 1 } /Symbol:/ { if (audio && inp) n++ } END { print n + 0 }' <<<"$info")
echo "lv2info: $outputs audio outputs, $inputs audio inputs"
[ "$outputs" -ge 2 ] || { echo "FAIL: expected two audio outputs, lv2info shows $outputs"; status=1; }
[ "$inputs" -eq 0 ] || { echo "FAIL: an instrument takes no audio input, lv2info shows $inputs"; status=1; }
if ! grep -qE 'a[[:space:]]+lv2:InstrumentPlugin' "${ttl[@]}"; then
    echo "FAIL: the plug-in is not declared an lv2:InstrumentPlugin"
    status=1
fi

if ! grep -qE '^[[:space:]]*doap:license <[^>]+>' "${ttl[@]}"; then
    echo "FAIL: the plug-in names no licence (doap:license)"
    status=1
fi
# Inside lv2:Parameter blocks (a blank line ends each), a value written as a bare integer.
integers=$(awk '/a lv2:Parameter/ { inside = 1 } /^[[:space:]]*$/ { inside = 0 }
    inside && /(lv2:default|lv2:minimum|lv2:maximum|rdf:value)[[:space:]]+[-+]?[0-9]+([[:space:]]|;|$)/ { print FILENAME ": " $0 }' "${ttl[@]}")
if [ -n "$integers" ]; then
    echo "FAIL: parameter values written as integers, not decimals:"
    echo "$integers" | head -n 10
    status=1
fi

# Labels JUCE writes in English: port names (two tabs in), group names (one tab in) and scale
# points (two tabs in).
english=$(grep -nE $'^\t\tlv2:name "(Audio (In|Out) [0-9]+|In|Out|Latency|Free Wheeling|Enabled)"|^\tlv2:name "(Input|Output)"|^\t\trdfs:label "(Off|On|Triangle|Saw|Saw down|Square)"' "${ttl[@]}" || true)
if [ -n "$english" ]; then
    echo "FAIL: English labels hosts would show:"
    echo "$english" | head -n 10
    status=1
fi
empty_iris=$(grep -nF '<>' "${ttl[@]}" || true)
if [ -n "$empty_iris" ]; then
    echo "FAIL: empty IRIs, which readers take for the file's own address:"
    echo "$empty_iris"
    status=1
fi
if grep -qE '^[[:space:]]*Author (Email|Homepage):.*\.ttl$' <<<"$info"; then
    echo "FAIL: lv2info shows a Turtle file as the author's e-mail or homepage:"
    grep -E '^[[:space:]]*Author (Email|Homepage):' <<<"$info"
    status=1
fi
for name in "Salida de audio 1" "Salida de audio 2" "Entrada MIDI"; do
    expect "^[[:space:]]*Name:[[:space:]]+$name\$" "the port \"$name\""
done

[ $status -eq 0 ] && echo "LV2 bundle checks passed"
exit $status

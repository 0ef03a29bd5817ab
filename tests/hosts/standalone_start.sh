#!/bin/bash
# The stand-alone program itself, started with a home folder of its own each time:
# - over settings files that crashed it at every start (nested 30,000 deep; an audio set-up
#   holding 30,000 escaped levels; 130,000 keys): it must start, with the file found moved aside
#   byte for byte; a FIFO in its place is moved aside unopened;
# - over a saved instrument nested that deep inside its Base64: it must start, the file kept;
# - over the settings file it wrote itself: kept as it is;
# - with no display to open: a message and a non-zero status, no crash.
# Each start that shows its window is ended by SIGTERM, as a desktop session ends it at logout:
# the program must quit in order (status 0) and write its settings file.
# Needs an X display (xvfb-run) and xwininfo/xprop (x11-utils).
# usage: standalone_start.sh PROGRAM
set -eu
program=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/sv-standalone.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL ($case): $*" >&2
    failures=$((failures + 1))
}

if ! command -v xwininfo > /dev/null || ! command -v xprop > /dev/null || [ -z "${DISPLAY:-}" ]; then
    echo "needs an X display and xwininfo/xprop (x11-utils)" >&2
    exit 1
fi

# Starts the program in the home folder $1, waits until it shows its window (or ends), then
# sends it SIGTERM. Sets `shown` and `status`; its output is in $1/output.txt.
run_until_window() {
    local home=$1 pid id
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME HOME="$home" \
        "$program" > "$home/output.txt" 2>&1 &
    pid=$!
    shown=0
    # Polled, not timed: a busy machine only makes this take longer (up to 600 s).
    for _ in $(seq 6000); do
        kill -0 "$pid" 2> /dev/null || break
        for id in $(xwininfo -root -tree 2> /dev/null | awk '/"Sonvara Orvel"/ { print $1 }'); do
            xprop -id "$id" _NET_WM_PID 2> /dev/null | grep -q " = $pid\$" && shown=1
        done
        [ "$shown" = 1 ] && break
        sleep 0.1
    done
    kill -TERM "$pid" 2> /dev/null || true
    status=0
    wait "$pid" || status=$?
}

new_home() {
    mkdir -p "$work/$1/.config"
    echo "$work/$1"
}

# Little-endian 32 bits, as printf escapes.
le32() {
    local n=$1
    printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n & 255)) $(((n >> 8) & 255)) $(((n >> 16) & 255)) $(((n >> 24) & 255))
}

# Files that must be moved aside whole.
for case in deep escaped-audio-setup many-keys; do
    home=$(new_home "$case")
    settings="$home/.config/Sonvara Orvel.settings"
    case $case in
        deep) { printf '<PROPERTIES>'; yes '<VALUE>' | head -n 30000 | tr -d '\n'; } > "$home/original" ;;
        escaped-audio-setup)
            { printf '<PROPERTIES><VALUE name="audioSetup" val="'
              yes '&lt;DEVICESETUP&gt;' | head -n 30000 | tr -d '\n'
              printf '"/></PROPERTIES>\n'; } > "$home/original" ;;
        many-keys)
            { printf '<PROPERTIES>'; seq 130000 | sed 's/.*/<VALUE name="k&" val="1"\/>/' | tr -d '\n'
              printf '</PROPERTIES>\n'; } > "$home/original" ;;
    esac
    cp "$home/original" "$settings"
    run_until_window "$home"
    [ "$shown" = 1 ] || fail "no window (status $status): $(tail -n 5 "$home/output.txt")"
    [ "$status" = 0 ] || fail "ended with status $status after SIGTERM"
    cmp -s "$home/original" "$settings.damaged" || fail "the settings file was not moved aside whole"
    grep -q '<PROPERTIES>' "$settings" 2> /dev/null || fail "no fresh settings file written at the end"
done

# A FIFO in the settings file's place: never opened for reading (it would block the start),
# moved aside as it is.
case=fifo
home=$(new_home "$case")
settings="$home/.config/Sonvara Orvel.settings"
mkfifo "$settings"
run_until_window "$home"
[ "$shown" = 1 ] || fail "no window (status $status): $(tail -n 5 "$home/output.txt")"
[ "$status" = 0 ] || fail "ended with status $status after SIGTERM"
[ -p "$settings.damaged" ] || fail "the FIFO was not moved aside"

# A saved instrument (the settings' Base64 state) nested 30,000 deep: the plug-in refuses the
# state, the file itself is sound and stays.
case=deep-saved-state
home=$(new_home "$case")
settings="$home/.config/Sonvara Orvel.settings"
{ printf '<SonvaraOrvel>'; yes '<a>' | head -n 30000 | tr -d '\n'; } > "$home/state.xml"
size=$(stat -c %s "$home/state.xml")
{ printf "$(le32 $((0x21324356)))$(le32 "$size")"; cat "$home/state.xml"; } > "$home/state.bin"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  <VALUE name="filterState" val="%s"/>\n</PROPERTIES>\n' \
    "$(base64 -w 0 "$home/state.bin")" > "$settings"
run_until_window "$home"
[ "$shown" = 1 ] || fail "no window (status $status): $(tail -n 5 "$home/output.txt")"
[ "$status" = 0 ] || fail "ended with status $status after SIGTERM"
[ ! -e "$settings.damaged" ] || fail "a sound settings file was moved aside"

# The file the program wrote at its last end (audio set-up and instrument state in it) reads
# back as it is.
case=own-file
home="$work/deep"
settings="$home/.config/Sonvara Orvel.settings"
cp "$settings" "$home/written"
run_until_window "$home"
[ "$shown" = 1 ] || fail "no window (status $status): $(tail -n 5 "$home/output.txt")"
[ "$status" = 0 ] || fail "ended with status $status after SIGTERM"
[ ! -e "$home/.config/Sonvara Orvel.settings(2).damaged" ] || fail "its own settings file was moved aside"
grep -q 'name="audioSetup"\|name="filterState"' "$settings" || fail "the written file lost its values"

# No display: a message, status 1, no window, no settings file.
case=no-display
home=$(new_home "$case")
status=0
env -u XDG_CONFIG_HOME DISPLAY=":31999" HOME="$home" "$program" > "$home/output.txt" 2>&1 || status=$?
[ "$status" = 1 ] || fail "status $status without a display: $(tail -n 5 "$home/output.txt")"
grep -q 'necesita una pantalla' "$home/output.txt" || fail "no message: $(tail -n 5 "$home/output.txt")"
[ ! -e "$home/.config/Sonvara Orvel.settings" ] || fail "a settings file was written"

echo "$failures failures"
[ "$failures" = 0 ]

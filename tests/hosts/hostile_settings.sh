#!/bin/bash
# Runs a host command with a fresh HOME whose library settings file is a hostile one, as a
# damaged file or another program might leave it. SV_SETTINGS_KIND chooses which:
#   deep  (default) "<PROPERTIES>" and 27,000 nested elements (189 KB);
#   keys  40,000 keys (1.2 MB), which JUCE's properties file reads in time growing with the
#         square of their number;
#   zero  a link to /dev/zero, which exists, has a size of 0 and never ends.
# Every instance the host creates must start, and the file must be found moved aside whole.
# usage: [SV_SETTINGS_KIND=deep|keys|zero] hostile_settings.sh HOST_COMMAND [ARGUMENT]...
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/sv-hostile-settings.XXXXXX")
trap 'rm -rf "$home"' EXIT
folder="$home/.config/Sonvarex Orvel"
mkdir -p "$folder"
kind=${SV_SETTINGS_KIND:-deep}
case "$kind" in
    deep) { printf '<PROPERTIES>'; yes '<VALUE>' | head -n 27000 | tr -d '\n'; } > "$home/hostile" ;;
    keys) { printf '<PROPERTIES>'; seq -f '<VALUE name="k%.0f" val="1"/>' 1 40000 | tr -d '\n';
            printf '</PROPERTIES>'; } > "$home/hostile" ;;
    zero) ln -s /dev/zero "$home/hostile" ;;
    *) echo "unknown SV_SETTINGS_KIND: $kind" >&2; exit 2 ;;
esac
cp -P "$home/hostile" "$folder/Library.settings"

env -u XDG_CONFIG_HOME HOME="$home" SV_HOST_HOME_GIVEN="$home" "$@"

aside="$folder/Library.settings.damaged"
if [ "$kind" = zero ]; then
    [ "$(readlink "$aside" 2>/dev/null)" = /dev/zero ] && moved=yes || moved=no
else
    cmp -s "$home/hostile" "$aside" && moved=yes || moved=no
fi
if [ "$moved" != yes ]; then
    echo "the settings file ($kind) was not moved aside whole" >&2
    ls -la "$folder" >&2
    exit 1
fi

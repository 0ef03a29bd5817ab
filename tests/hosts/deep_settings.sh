#!/bin/bash
# Runs a host command with a fresh HOME whose library settings file holds "<PROPERTIES>" and
# 27,000 nested elements (189 KB), as a damaged or hostile file might. Every instance the host
# creates must start, and the file must be found moved aside byte for byte.
# usage: deep_settings.sh HOST_COMMAND [ARGUMENT]...
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/sv-deep-settings.XXXXXX")
trap 'rm -rf "$home"' EXIT
folder="$home/.config/Sonvarex Orvel"
mkdir -p "$folder"
{ printf '<PROPERTIES>'; yes '<VALUE>' | head -n 27000 | tr -d '\n'; } > "$home/deep"
cp "$home/deep" "$folder/Library.settings"

env -u XDG_CONFIG_HOME HOME="$home" SV_HOST_HOME_GIVEN="$home" "$@"

if ! cmp -s "$home/deep" "$folder/Library.settings.damaged"; then
    echo "the settings file was not moved aside whole" >&2
    ls -la "$folder" >&2
    exit 1
fi

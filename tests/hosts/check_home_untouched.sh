#!/usr/bin/env bash
# The home folder the test hosts are started with, which they must leave as it was: the plug-ins
# run in a home of the hosts' own. `prepare` makes it afresh with one of the instrument's default
# library folders (Music/Nord), which a plug-in in that home would add to its library, scan and
# name in a settings file beside it; `check` fails when anything else appeared in it.
# usage: check_home_untouched.sh prepare|check HOME_FOLDER
set -euo pipefail

mode=${1:?prepare or check}
home=${2:?home folder}

case $mode in
    prepare)
        rm -rf "$home"
        mkdir -p "$home/Music/Nord"
        ;;
    check)
        [ -d "$home/Music/Nord" ] || { echo "FAIL: $home/Music/Nord is gone"; exit 1; }
        extra=$(find "$home" -mindepth 1 ! -path "$home/Music" ! -path "$home/Music/Nord")
        if [ -n "$extra" ]; then
            echo "FAIL: the hosts wrote into the home they were started with:"
            echo "$extra"
            exit 1
        fi
        echo "the home the hosts were started with is untouched"
        ;;
    *)
        echo "usage: $0 prepare|check HOME_FOLDER"
        exit 2
        ;;
esac

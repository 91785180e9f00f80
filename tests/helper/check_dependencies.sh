#!/bin/sh
# Fails when the program names libgtk, libwebkit or libcurl among its dynamic dependencies.
set -eu
needed=$(readelf -d "$1" | grep NEEDED) || { echo "no dynamic section in $1"; exit 1; }
echo "$needed"
if echo "$needed" | grep -E 'libgtk|libwebkit|libcurl'; then
    echo "loomtide-helper must not link the libraries above"
    exit 1
fi

#!/bin/sh
# Draws the launcher's emblem (a gold thorned "T" on the theme's dark ground) and writes assets/thornmere.ico
# with the sizes Windows asks for. Needs ImageMagick 6.
set -eu
CONVERT=/usr/bin/convert
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 256 px master: rounded dark tile with a thin gold rim, a T whose stem narrows to a point, two thorns on the stem.
"$CONVERT" -size 256x256 xc:none \
    -fill '#0b0a0f' -stroke '#c9a24a' -strokewidth 6 -draw 'roundrectangle 8,8 247,247 44,44' \
    -stroke none -fill '#c9a24a' \
    -draw 'polygon 52,58 204,58 204,86 146,86 128,214 110,86 52,86' \
    -draw 'polygon 122,120 82,104 119,140' \
    -draw 'polygon 134,154 174,138 131,174' \
    -fill '#e6c97a' -draw 'polygon 52,58 204,58 198,66 58,66' \
    "$work/master.png"

for s in 16 24 32 48 64 128; do
    "$CONVERT" "$work/master.png" -filter Lanczos -resize ${s}x${s} "$work/icon-$s.png"
done
"$CONVERT" "$work/icon-16.png" "$work/icon-24.png" "$work/icon-32.png" "$work/icon-48.png" \
    "$work/icon-64.png" "$work/icon-128.png" "$work/master.png" -depth 8 "$root/assets/thornmere.ico"
echo "wrote $root/assets/thornmere.ico"

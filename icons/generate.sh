#!/usr/bin/env bash
# Regenerates the program icons from a drawing made here with ImageMagick.
# Output: 16x16.png and 16x16.rgba (the compiled-in window and tray icon), 32x32.png,
# 128x128.png, 128x128@2x.png (256 px) and icon.ico (16, 24, 32, 48, 64, 128, 256).
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A rounded blue tile with a white bolt-cut "N", drawn large and scaled down.
convert -size 512x512 xc:none \
  \( -size 512x512 gradient:'#3A9BFF'-'#0B3FA8' \) \
  \( -size 512x512 xc:none -fill white -draw 'roundrectangle 16,16 495,495 112,112' \) \
  -delete 0 -compose DstIn -composite "$work/tile.png"
convert "$work/tile.png" \
  -fill white -stroke none \
  -draw 'polygon 140,392 140,120 204,120 318,290 318,120 372,120 372,392 308,392 194,222 194,392' \
  -fill '#06122E' -draw 'polygon 262,96 214,262 270,262 238,416 318,222 262,222 300,96' \
  "$work/big.png"

for size in 16 24 32 48 64 128 256; do
  convert "$work/big.png" -filter Lanczos -resize ${size}x${size} -strip PNG32:"$work/$size.png"
done
cp "$work/16.png" 16x16.png
cp "$work/32.png" 32x32.png
cp "$work/128.png" 128x128.png
cp "$work/256.png" 128x128@2x.png
convert "$work/16.png" -depth 8 rgba:16x16.rgba
convert "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/64.png" "$work/128.png" "$work/256.png" icon.ico

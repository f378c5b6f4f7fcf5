#!/usr/bin/env bash
# Renders the application icon (desktop/brivantix.svg) into the PNG sizes Linux desktops use
# (desktop/hicolor/<N>x<N>/apps/com.brivanta.desktop.png) and the window's default icon, 32 x 32 RGBA
# compiled into the shell (src/shell/window_icon_rgba.inc). Run it after changing the drawing and
# commit what it writes; the build only copies the files, so it needs no renderer.
# Needs rsvg-convert (librsvg2-bin) and python3.
set -euo pipefail

root=$(cd -- "$(dirname -- "$0")/.." && pwd)
svg="${root}/desktop/brivantix.svg"
sizes=(16 24 32 48 64 128 256 512)

for size in "${sizes[@]}"; do
  dir="${root}/desktop/hicolor/${size}x${size}/apps"
  mkdir -p "${dir}"
  rsvg-convert --width "${size}" --height "${size}" --format png \
    --output "${dir}/com.brivanta.desktop.png.tmp" "${svg}"
  mv -f "${dir}/com.brivanta.desktop.png.tmp" "${dir}/com.brivanta.desktop.png"
done
mkdir -p "${root}/desktop/hicolor/scalable/apps"
cp -f "${svg}" "${root}/desktop/hicolor/scalable/apps/com.brivanta.desktop.svg"

python3 "${root}/scripts/png_to_rgba_include.py" \
  "${root}/desktop/hicolor/32x32/apps/com.brivanta.desktop.png" \
  "${root}/src/shell/window_icon_rgba.inc"
echo "rendered ${#sizes[@]} sizes and the window icon"

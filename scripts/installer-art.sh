#!/usr/bin/env bash
# Draws the installer's pictures from the product's icon design (a sine wave
# over a row of ticks, light on dark blue) with ImageMagick, into installer/:
#   sidebar.bmp        the welcome and finish pages' picture, 164 x 314, 128 colours
#   VantorCalyx.ico    the icon: the 16, 32 and 48 px images it already holds,
#                      plus a 256 px image stored PNG-compressed
# The results are committed; run this again only to change the design.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/bootstrap.sh"
# ImageMagick's own convert, in case another program of that name comes first on the PATH.
magick=/usr/bin/convert
[ -x "$magick" ] || magick="$(command -v convert)"
installer="$root/installer"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

readonly dark='rgb(29,53,87)' light='rgb(168,218,220)' deep='rgb(14,28,48)'

# wave_dots X0 WIDTH YMID AMPLITUDE RADIUS: one period of a sine drawn as
# dots close together, a stroke with round ends.
wave_dots() {
  awk -v x0="$1" -v w="$2" -v ym="$3" -v a="$4" -v r="$5" 'BEGIN {
    n = 8 * w
    for (i = 0; i <= n; i++) {
      x = x0 + w * i / n; y = ym - a * sin(6.2831853 * i / n)
      printf "circle %.2f,%.2f %.2f,%.2f ", x, y, x + r, y } }'
}
# tick_rects X0 STEP WIDTH Y0 Y1 COUNT: the row of ticks under the wave.
tick_rects() {
  awk -v x0="$1" -v s="$2" -v w="$3" -v y0="$4" -v y1="$5" -v n="$6" 'BEGIN {
    for (i = 0; i < n; i++) printf "rectangle %.1f,%.1f %.1f,%.1f ", x0 + i * s, y0, x0 + i * s + w, y1 }'
}

# The icon at 256 px: the 48 px design scaled by 16/3.
"$magick" -size 256x256 xc:none \
  -fill "$dark" -draw "roundrectangle 0,0 255,255 22,22" \
  -fill "$light" -draw "$(wave_dots 29 208 128 64 6)" \
  -draw "$(tick_rects 37 32 13 203 217 6)" \
  "$tmp/icon256.png"
# The small images stay as they were drawn for their sizes: their directory
# entries and bytes are copied from the icon as it is. ImageMagick writes a
# 256 px icon image as a bitmap, so the icon is put together here.
ico="$installer/VantorCalyx.ico"
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16 & 65535)); }
u16() { od -An -tu2 -j"$2" -N2 "$1" | tr -d ' '; }
u32() { od -An -tu4 -j"$2" -N4 "$1" | tr -d ' '; }
count="$(u16 "$ico" 4)"
small=()
for ((i = 0; i < count; i++)); do
  entry=$((6 + 16 * i))
  width="$(od -An -tu1 -j"$entry" -N1 "$ico" | tr -d ' ')"
  case "$width" in 16 | 32 | 48) small+=("$entry") ;; esac
done
[ "${#small[@]}" -eq 3 ] || { echo "installer-art: the icon does not hold one 16, 32 and 48 px image each" >&2; exit 1; }
png_size="$(stat -c %s "$tmp/icon256.png")"
offset=$((6 + 16 * 4))
{
  printf "\x00\x00\x01\x00$(le16 4)"
  # 0 x 0 means 256 x 256; 1 plane, 32 bits per pixel.
  printf "\x00\x00\x00\x00$(le16 1)$(le16 32)$(le32 "$png_size")$(le32 "$offset")"
  offset=$((offset + png_size))
  for entry in "${small[@]}"; do
    size="$(u32 "$ico" $((entry + 8)))"
    head -c $((entry + 8)) "$ico" | tail -c 8
    printf "$(le32 "$size")$(le32 "$offset")"
    offset=$((offset + size))
  done
  cat "$tmp/icon256.png"
  for entry in "${small[@]}"; do
    tail -c +$(($(u32 "$ico" $((entry + 12))) + 1)) "$ico" | head -c "$(u32 "$ico" $((entry + 8)))"
  done
} >"$tmp/VantorCalyx.ico"
mv "$tmp/VantorCalyx.ico" "$ico"

# The sidebar: the wave and the ticks above the product's name, on dark blue
# darkening downwards.
"$magick" -size 164x314 gradient:"$dark"-"$deep" \
  -fill "$light" -draw "$(wave_dots 22 120 92 34 2.5)" \
  -draw "$(tick_rects 26 19 8 146 153 6)" \
  -font DejaVu-Sans -pointsize 15 -fill "$light" -annotate +22+206 "Vantor" \
  -font DejaVu-Sans-Bold -pointsize 25 -fill white -annotate +21+236 "Calyx 32" \
  -font DejaVu-Sans -pointsize 12 -fill "$light" -annotate +22+258 "ASIO driver" \
  -colors 128 -type Palette -compress None BMP3:"$installer/sidebar.bmp"
echo "installer-art: wrote $installer/VantorCalyx.ico and $installer/sidebar.bmp"

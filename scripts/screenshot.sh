#!/usr/bin/env bash
# Photographs the main window for the README: starts the application on a
# virtual X server (Xvfb), grabs the screen with ImageMagick, cuts away the
# bare (black) screen around the window and writes docs/screenshot.png (or
# the path given as the first argument).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/docs/screenshot.png}"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" >/dev/null
app="${KORVEL_BUILD_DIR:-$root/build}/jpeg_repair_app/korvel-jpeg-repair"
mkdir -p "$(dirname "$out")"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/grab.sh" <<'INNER'
set -euo pipefail
app="$1"; shot="$2"
QT_QPA_PLATFORM=xcb "$app" &
pid=$!
# Grab once the window has been drawn: a bare screen is a single colour.
for _ in $(seq 1 60); do
  sleep 0.5
  import -window root "$shot"
  if [ "$(identify -format '%k' "$shot")" -gt 16 ]; then break; fi
done
sleep 1
import -window root "$shot"
kill "$pid"
wait "$pid" 2>/dev/null || true
INNER
xvfb-run -a -s "-screen 0 1366x768x24" bash "$tmp/grab.sh" "$app" "$tmp/shot.png"
# No window manager runs, so the window sits undecorated in the top left
# corner; everything else is the black root window. The black frame added
# first makes black the colour that -trim cuts away.
convert "$tmp/shot.png" -bordercolor black -border 1 -trim +repage "$out"
echo "screenshot written to $out"

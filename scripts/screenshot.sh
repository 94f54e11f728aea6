#!/usr/bin/env bash
# Photographs the main window for the README on a virtual X server (Xvfb)
# of a common laptop screen, 1366 x 768:
#  - docs/screenshot.png: the application as it opens;
#  - docs/screenshot_run.png: a finished run with a preview, staged in the
#    real window by build/tests/ui/ui_screenshot_scene.
# The bare (black) screen around the window is cut away. An argument names
# another folder for the two pictures.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/docs}"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" >/dev/null
build="${KORVEL_BUILD_DIR:-$root/build}"
app="$build/jpeg_repair_app/korvel-jpeg-repair"
scene="$build/tests/ui/ui_screenshot_scene"
mkdir -p "$out"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
screen="1366x768x24"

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
xvfb-run -a -s "-screen 0 $screen" bash "$tmp/grab.sh" "$app" "$tmp/shot.png"
xvfb-run -a -s "-screen 0 $screen" env QT_QPA_PLATFORM=xcb "$scene" "$tmp/run.png"
# No window manager runs, so the window sits undecorated where it was put;
# everything else is the black root window. The black frame added first
# makes black the colour that -trim cuts away.
for name in shot run; do
  target="$out/screenshot.png"
  [ "$name" = run ] && target="$out/screenshot_run.png"
  convert "$tmp/$name.png" -bordercolor black -border 1 -trim +repage "$target"
  echo "screenshot written to $target"
done

#!/usr/bin/env bash
# Installs what is missing, builds, and starts the desktop application.
# Arguments are handed to the application (Qt takes the options it knows).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
exec "${KORVEL_BUILD_DIR:-$root/build}/jpeg_repair_app/korvel-jpeg-repair" "$@"

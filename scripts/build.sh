#!/usr/bin/env bash
# Installs what is missing, then configures and builds a preset (default: "default", into build/).
# Targets after the preset's name build only those (scripts/build.sh default strandkeep).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift || true
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build --preset "$preset" --target "$@"
else
  cmake --build --preset "$preset"
fi

#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the program needs.
# Non-interactive and idempotent: packages that are already present are left alone.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config clang-format
  # libraries
  qt6-base-dev qt6-base-dev-tools libgl1-mesa-dev
  libsqlite3-dev libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev libutf8proc-dev libspdlog-dev libfmt-dev
  # running the program: fonts for its windows, xdg-open for "Open backup folder"
  fonts-dejavu-core xdg-utils
  # tests
  googletest libgtest-dev libgmock-dev libcpp-httplib-dev openssl
  xvfb xauth trayer xdotool imagemagick util-linux tzdata sqlite3 inotify-tools
  # a StatusNotifierItem tray (KDE Plasma, GNOME with AppIndicator) on a session bus of its own
  dbus haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
  # the Debian package (tests/package/deb_package.sh): its dependencies, its checks
  dpkg-dev lintian appstream desktop-file-utils
  # fuzz targets (scripts/fuzz.sh)
  clang libclang-rt-14-dev
  # benchmarks
  libbenchmark-dev hyperfine rsync rclone
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    echo "These packages are missing: ${missing[*]}" >&2
    echo "Run this script as root, or install sudo, to install them." >&2
    exit 1
  fi
fi

echo "Installing: ${missing[*]}"
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"

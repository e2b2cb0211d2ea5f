#!/usr/bin/env bash
# The Debian package, as a user's system gets it: built with `cpack -G DEB` from the preset "deb",
# its files checked where the desktop looks for them, its metadata checked with appstreamcli and
# lintian (no errors). As root it is then installed for real (dpkg -i), the program is started
# from the menu entry's Exec command on the display with a tray host, backs up one job through
# the tray menu, keeps its files in the XDG folders (~/.config and ~/.local/state, created 0700)
# and writes nothing beside /usr/bin; the package is then removed and its files must be gone.
# Not root: the installation part is skipped with a message (in CI, where the tests run as root,
# it fails instead). A quorvex-strandkeep that was installed before the test is left alone.
# Runs on a display with a tray host: scripts/with-tray-display.sh bash tests/package/deb_package.sh
# $1: the folder of the development build's programs (strandkeep-run designates the destination).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin_dir=$(realpath "${1:-build/bin}")
artifacts=${STRANDKEEP_E2E_ARTIFACTS:-$PWD/build-deb/e2e-artifacts}/deb_package
log_file=""
source tests/e2e/lib/desktop.sh
require_desktop sqlite3 dpkg-deb appstreamcli lintian desktop-file-validate
[[ -x "$bin_dir/strandkeep-run" ]] || { echo "FAIL: $bin_dir/strandkeep-run is not built" >&2; exit 1; }

work=$(mktemp -d)
app=""
installed=""
mkdir -p "$artifacts"
# The installed package is removed whatever happens, so that a failed run leaves no trace.
remove_package() {
    if [[ -n "$installed" ]]; then
        dpkg --purge quorvex-strandkeep >"$work/dpkg-purge.out" 2>&1 || true
        installed=""
    fi
}
trap 'cleanup_all' EXIT
cleanup_all() { if [[ -n "${app:-}" ]]; then kill -9 "$app" 2>/dev/null || true; fi; remove_package; cleanup; }

# --- Build the package ---
started=$(date +%s)
cmake --preset deb >/dev/null
cmake --build --preset deb >"$work/build.out" 2>&1 || { cat "$work/build.out" >&2; fail "the package build failed"; }
(cd build-deb && cpack -G DEB >"$work/cpack.out" 2>&1) || { cat "$work/cpack.out" >&2; fail "cpack failed"; }
version=${STRANDKEEP_VERSION:-$(sed -n 's/.*constexpr const char\* VERSION = "\([^"]*\)".*/\1/p' src/update/version.h)}
deb=$(ls build-deb/quorvex-strandkeep_"${version}"_*.deb 2>/dev/null | head -1)
[[ -f "$deb" ]] || fail "cpack wrote no quorvex-strandkeep_${version}_*.deb in build-deb/"
echo "package: $deb ($(stat -c %s "$deb") bytes), built in $(( $(date +%s) - started )) s"

# --- Its files, where the desktop looks for them ---
root="$work/root"
dpkg-deb -x "$deb" "$root"
app_id=com.quorvex.Strandkeep
expected=(
    usr/bin/strandkeep
    usr/share/applications/$app_id.desktop
    usr/share/metainfo/$app_id.metainfo.xml
    usr/share/quorvex-strandkeep/assets/logo.png
    usr/share/quorvex-strandkeep/assets/logo_dark.png
    usr/share/doc/quorvex-strandkeep/copyright
    usr/share/doc/quorvex-strandkeep/changelog.gz
    usr/share/man/man1/strandkeep.1.gz
)
for size in 16 24 32 64 256; do
    expected+=("usr/share/icons/hicolor/${size}x$size/apps/$app_id.png")
done
for file in "${expected[@]}"; do
    [[ -f "$root/$file" ]] || fail "the package does not hold /$file"
done
for size in 16 24 32 64 256; do
    [[ "$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x$size/apps/$app_id.png")" == "${size}x$size" ]] ||
        fail "the ${size}x$size icon is not ${size}x$size pixels"
done
[[ -x "$root/usr/bin/strandkeep" ]] || fail "/usr/bin/strandkeep is not executable"
# Nothing else beside the executable: the program's own files go elsewhere.
[[ "$(ls -A "$root/usr/bin")" == strandkeep ]] || fail "/usr/bin holds more than strandkeep: $(ls -A "$root/usr/bin")"
dpkg-deb -f "$deb" Depends | grep -q libqt6widgets6 || fail "Depends does not name Qt: $(dpkg-deb -f "$deb" Depends)"
desktop-file-validate "$root/usr/share/applications/$app_id.desktop" || fail "the menu entry is not valid"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/$app_id.metainfo.xml" ||
    fail "appstreamcli does not take the metadata"
# lintian's exit status is its worst finding: errors fail, warnings are printed for the reader.
lintian_rc=0
lintian --fail-on error --tag-display-limit 0 "$deb" || lintian_rc=$?
[[ $lintian_rc -eq 0 ]] || fail "lintian found errors in the package"

# --- Installed for real ---
if [[ "$(id -u)" -ne 0 ]]; then
    [[ -z "${CI:-}" ]] || fail "installing the package needs root, and the tests run as root in CI"
    echo "SKIP: installing the package needs root (dpkg -i); the package's files and metadata were checked"
    exit 0
fi
if dpkg-query -W -f='${Status}' quorvex-strandkeep 2>/dev/null | grep -q "ok installed"; then
    [[ -z "${CI:-}" ]] || fail "quorvex-strandkeep is installed already"
    echo "SKIP: quorvex-strandkeep is installed on this machine already; it is left alone"
    exit 0
fi
[[ ! -e /usr/bin/strandkeep ]] || fail "/usr/bin/strandkeep exists, but not from the package; remove it first"
installed=yes
dpkg -i "$deb" >"$work/dpkg-install.out" 2>&1 || { cat "$work/dpkg-install.out" >&2; fail "dpkg -i failed"; }
for file in "${expected[@]}"; do
    [[ -f "/$file" ]] || fail "/$file is not there after dpkg -i"
done

# A user with a fresh home: no XDG_CONFIG_HOME or XDG_STATE_HOME, so the XDG defaults apply.
set_up_one_job "$bin_dir"
home="$work/home"
mkdir -p "$home/.config"
config_dir="$home/.config/quorvex-strandkeep"
state_dir="$home/.local/state/quorvex-strandkeep"
log_file="$state_dir/strandkeep.log"
mkdir -m 700 "$config_dir"
mv "$work/program/config.json" "$config_dir/config.json"
rm -rf "$work/program"
export HOME="$home"
unset XDG_CONFIG_HOME XDG_STATE_HOME
before=$(ls -A /usr/bin /usr/share/quorvex-strandkeep/assets)

# The menu entry's command, without its field codes (%f, %U ...).
exec_line=$(sed -n 's/^Exec=//p' "/usr/share/applications/$app_id.desktop" | head -1)
read -r -a command <<<"${exec_line//%[a-zA-Z]/}"
(cd "$work" && exec "${command[@]}" >>"$work/program.out" 2>&1) &
app=$!
wait_for 150 log_has "Quorvex Strandkeep v$version starting." || fail "no start line in $log_file"
wait_for 150 tray_icon_of "$app" || fail "the tray icon did not dock"
read -r _ icon_x icon_y icon_w icon_h < <(tray_icon_of "$app")
pick_menu_item 2  # Back up now
wait_for 300 test -f "$work/backup/source/sub/b.txt" || fail "the backup did not copy the files"
cmp -s "$work/source/a.txt" "$work/backup/source/a.txt" || fail "a.txt was not copied"
ok_run() { [[ "$(sqlite3 "$state_dir/history.db" "SELECT outcome FROM runs WHERE job_id = '$job_id'")" == ok ]]; }
wait_for 100 ok_run || fail "the history in $state_dir does not hold an ok run"
sleep 0.5
import -window root "$artifacts/desktop.png" 2>/dev/null || true
# The settings window shows the update settings as the system's (a screenshot for the reader;
# the widget tests check the label and the controls).
pick_menu_item 3  # Settings
settings_window() { xdotool search --all --onlyvisible --pid "$app" --name "Settings\$" 2>/dev/null | head -1; }
settings_shown() { [[ -n "$(settings_window)" ]]; }
wait_for 100 settings_shown || fail "the settings window did not open"
sleep 0.5
import -window "$(settings_window)" "$artifacts/settings_window.png" 2>/dev/null || true
pick_menu_item -1  # Quit
wait_for_exit "(installed package)"

[[ -f "$config_dir/config.json" ]] || fail "config.json is not in $config_dir"
[[ -f "$state_dir/strandkeep.log" ]] || fail "the log is not in $state_dir"
for folder in "$home/.local" "$home/.local/state" "$state_dir"; do
    [[ "$(stat -c %a "$folder")" == 700 ]] || fail "$folder was created with mode $(stat -c %a "$folder"), not 700"
done
log_has "Update check" && fail "an installed package looked for updates"
[[ "$(ls -A /usr/bin /usr/share/quorvex-strandkeep/assets)" == "$before" ]] ||
    fail "the program wrote beside its executable or its images: $(diff <(echo "$before") <(ls -A /usr/bin /usr/share/quorvex-strandkeep/assets))"

# --- Removed ---
dpkg -r quorvex-strandkeep >"$work/dpkg-remove.out" 2>&1 || { cat "$work/dpkg-remove.out" >&2; fail "dpkg -r failed"; }
installed=""
for file in "${expected[@]}"; do
    [[ ! -e "/$file" ]] || fail "/$file is still there after dpkg -r"
done
[[ ! -e /usr/share/quorvex-strandkeep ]] || fail "/usr/share/quorvex-strandkeep is still there after dpkg -r"
echo "PASS: package built, checked, installed, run from its menu entry, and removed ($(( $(date +%s) - started )) s)"

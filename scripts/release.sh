#!/usr/bin/env bash
# Builds what a release ships into one folder (default dist/, or the folder given as $1):
#   quorvex-strandkeep_<version>_<arch>.deb   the Debian package (preset "deb", cpack -G DEB)
#   strandkeep-<version>-setup.exe            the per-user Windows installer, packed with LZMA
#                                             (preset "windows-packaged", target "installer")
#   strandkeep-<version>-portable.zip         the Windows program to unpack anywhere: a folder
#                                             "Quorvex Strandkeep" with the same stripped .exe the
#                                             installer holds and its assets/; it keeps its files
#                                             beside itself wherever it is put
# Installs what is missing first (scripts/setup.sh, and scripts/windows-deps.sh for the Windows
# libraries, cached once per machine), then prints each artefact's name and size. Only these
# three kinds of file are replaced in the folder; anything else in it is left alone.
# STRANDKEEP_JOBS: compiler jobs (default 2). SOURCE_DATE_EPOCH: the release date in the package's
# changelog and metadata (default: the time of the last commit).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)
phase() { echo "== $1 ($(( $(date +%s) - started )) s since the start)"; }
jobs=${STRANDKEEP_JOBS:-2}
dist=$(realpath -m "${1:-dist}")
version=$(sed -n 's/.*constexpr const char\* VERSION = "\([^"]*\)".*/\1/p' src/update/version.h)
if [ -z "$version" ]; then
  echo "No version found in src/update/version.h (a line 'constexpr const char* VERSION = \"X.Y.Z\"'): put it back, then run again." >&2
  exit 1
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

bash scripts/setup.sh
bash scripts/windows-deps.sh
phase "build tools and Windows libraries ready"

# --- The Debian package ---
cmake --preset deb >/dev/null
nice -n 10 cmake --build --preset deb -j "$jobs"
rm -f build-deb/quorvex-strandkeep_"$version"_*.deb
(cd build-deb && cpack -G DEB >/dev/null) || { echo "cpack could not build the Debian package: run 'cd build-deb && cpack -G DEB' to see why." >&2; exit 1; }
deb=$(ls build-deb/quorvex-strandkeep_"$version"_*.deb 2>/dev/null | head -n1)
if [ -z "$deb" ]; then
  echo "cpack wrote no build-deb/quorvex-strandkeep_${version}_*.deb: run 'cd build-deb && cpack -G DEB' to see what it wrote." >&2
  exit 1
fi
phase "Debian package built"

# --- The Windows installer and the program alone ---
cmake --preset windows-packaged >/dev/null
nice -n 10 cmake --build --preset windows-packaged -j "$jobs" --target strandkeep installer
exe=build-win-packaged/bin/strandkeep.exe
setup=build-win-packaged/strandkeep-$version-setup.exe
for file in "$exe" "$setup"; do
  if [ ! -f "$file" ]; then
    echo "The Windows build wrote no $file: run 'cmake --build --preset windows-packaged --target strandkeep installer' to see why." >&2
    exit 1
  fi
done
# What is shipped carries no symbol table (the packaged build links with -s).
if [ -n "$(x86_64-w64-mingw32-nm "$exe" 2>/dev/null | head -n1)" ]; then
  echo "$exe still has its symbols: configure build-win-packaged again with the preset windows-packaged (STRANDKEEP_PACKAGED=ON), then run again." >&2
  exit 1
fi
phase "Windows installer and program built"

mkdir -p "$dist"
rm -f "$dist"/quorvex-strandkeep_*.deb "$dist"/strandkeep-*-setup.exe "$dist"/strandkeep-*-portable.zip
cp "$deb" "$dist/"
cp "$setup" "$dist/"
# The portable copy needs its images beside it, as the build and the installer lay them out.
portable=$(mktemp -d)
trap 'rm -rf "$portable"' EXIT
mkdir "$portable/Quorvex Strandkeep"
cp -r "$exe" "$(dirname "$exe")/assets" "$portable/Quorvex Strandkeep/"
(cd "$portable" && cmake -E tar cf "$dist/strandkeep-$version-portable.zip" --format=zip "Quorvex Strandkeep")

echo "Release $version in $dist:"
for file in "$dist/$(basename "$deb")" "$dist/strandkeep-$version-setup.exe" "$dist/strandkeep-$version-portable.zip"; do
  size=$(stat -c %s "$file")
  printf '  %-40s %10s bytes (%s)\n' "$(basename "$file")" "$size" "$(numfmt --to=iec-i --suffix=B "$size")"
done

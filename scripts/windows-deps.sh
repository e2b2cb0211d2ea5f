#!/usr/bin/env bash
# Prepares every library the Windows build needs, from Debian's packages and source packages
# only, for the MinGW-w64 cross compiler (cmake/mingw-w64.cmake):
#   Qt 6 (static)         Debian's qt6-base source package (qtbase: Core, Gui, Widgets, Test), or
#                         a prepared archive of that same build, which saves its half hour:
#                         $STRANDKEEP_QT_MINGW_TARBALL, or ../shared/windows/ beside the clone
#                         (STRANDKEEP_QT_FROM_SOURCE=1 builds it from source all the same)
#   SQLite                amalgamation generated from Debian's sqlite3 source package
#   OpenSSL (libcrypto)   Debian's openssl source package: SHA-256 and PBKDF2 for the program,
#                         and libssl for the tests' HTTPS servers
#   libcurl (Schannel)    Debian's curl source package; TLS through Windows' own certificate store
#   utf8proc              Debian's utf8proc source package
#   nlohmann/json, spdlog, fmt, cpp-httplib   headers of Debian's packages (spdlog and fmt header-only)
# Everything lands in $STRANDKEEP_WIN_DEPS, by default one folder per machine and user
# (~/.cache/strandkeep/windows-deps), so that every clone and build folder on the machine shares
# it. One stamp per library: what is built already is skipped, so a second run takes seconds.
# Also installs the host packages it needs (nsis: makensis builds the installer). Run as root
# (or with sudo available).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps=${STRANDKEEP_WIN_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/strandkeep/windows-deps}
export STRANDKEEP_WIN_DEPS=$deps  # read by cmake/mingw-w64.cmake
prefix=$deps/prefix
src=$deps/src
jobs=${STRANDKEEP_JOBS:-2}
mingw=x86_64-w64-mingw32
nice=(nice -n 19)
logs=$deps/logs  # compiler output of each library build
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$src" "$logs"
# One run at a time per folder: a second run (another clone's tests, say) waits for the first
# instead of building over it.
exec 9>"$deps/.lock"
if ! flock -n 9; then
  echo "Another run of scripts/windows-deps.sh is preparing $deps: waiting for it to finish."
  flock 9
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=(sudo); else
    echo "Run this script as root, or install sudo: it installs packages and an apt source." >&2
    exit 1
  fi
fi
# Another installation may hold dpkg's lock for a while (unattended upgrades, a second build).
apt_get() { "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }

# --- host packages ---------------------------------------------------------------------------
HOST_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev wine wine64 xvfb xauth x11-utils nsis
  cmake ninja-build make perl pkg-config zstd dpkg-dev tcl
  qt6-base-dev qt6-base-dev-tools
  googletest nlohmann-json3-dev libspdlog-dev libfmt-dev libcpp-httplib-dev
)
missing=()
for pkg in "${HOST_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- Debian source packages ------------------------------------------------------------------
# apt-get source needs deb-src entries: the same mirrors and suites as this machine's binaries.
deb_src=/etc/apt/sources.list.d/strandkeep-deb-src.sources
fetch_source() {  # fetch_source PACKAGE [VERSION] -> unpacked tree in $src/PACKAGE
  local pkg=$1 preferred=${2:-}
  [ -d "$src/$pkg" ] && return 0
  if [ ! -f "$deb_src" ]; then
    local wanted
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      wanted=$(sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources)
    else
      wanted=$(printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n')
    fi
    printf '%s\n' "$wanted" | "${SUDO[@]}" tee "$deb_src" >/dev/null
    apt_get update -qq
  fi
  if ! apt-cache showsrc "$pkg" >/dev/null 2>&1; then apt_get update -qq; fi
  rm -rf "$src/fetch-$pkg" && mkdir -p "$src/fetch-$pkg"
  # The preferred version first (that of a host package that must match), then the newest
  # first; a mirror may lack the newest security update's sources.
  local version versions dsc=""
  versions=$(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -u -V -r)
  if [ -n "$preferred" ] && grep -qxF -- "$preferred" <<<"$versions"; then
    versions=$(printf '%s\n' "$preferred"; grep -vxF -- "$preferred" <<<"$versions" || true)
  fi
  for version in $versions; do
    if (cd "$src/fetch-$pkg" && apt-get source --download-only -qq "$pkg=$version" >/dev/null 2>&1); then
      dsc=$(ls "$src/fetch-$pkg"/*.dsc | head -n1)
      break
    fi
    rm -rf "$src/fetch-$pkg" && mkdir -p "$src/fetch-$pkg"
  done
  if [ -z "$dsc" ]; then
    echo "Could not download the Debian source package $pkg: check the deb-src entries in $deb_src." >&2
    exit 1
  fi
  dpkg-source --no-check -x "$dsc" "$src/$pkg.tmp" >/dev/null
  echo "$(basename "$dsc" .dsc)" > "$src/$pkg.tmp/.debian-version"
  mv "$src/$pkg.tmp" "$src/$pkg"
  rm -rf "$src/fetch-$pkg" "$src/${pkg}"_*
}
stamp() { [ -f "$deps/stamps/$1" ]; }
done_stamp() { mkdir -p "$deps/stamps" && cat "$src/$1/.debian-version" 2>/dev/null > "$deps/stamps/$1" || touch "$deps/stamps/$1"; }
elapsed() { echo "$1 ready ($(( $(date +%s) - $2 )) s)"; }

# --- Qt ----------------------------------------------------------------------------------------
# A static qtbase for MinGW, in $deps/qt6-mingw. A prepared archive of it is used when there is
# one: STRANDKEEP_QT_MINGW_TARBALL, or the shared folder beside the repository (CI clones the
# repository elsewhere, with that folder beside it). Without one, or with
# STRANDKEEP_QT_FROM_SOURCE=1, it is built here from Debian's qt6-base source package, the version
# of the host's Qt tools (moc, rcc and uic come from /usr): about half an hour on 2 cores, once.
qt_archive_name=qt6-mingw-6.4.2-static.tar.zst
qt_from_source=${STRANDKEEP_QT_FROM_SOURCE:-0}
case "$qt_from_source" in
  0|1) ;;
  *) echo "STRANDKEEP_QT_FROM_SOURCE is '$qt_from_source': set it to 1 (build Qt from Debian's source package) or 0, or unset it." >&2
     exit 1 ;;
esac
# A Qt unpacked from an archive is rebuilt when the build from source is asked for.
if stamp qt6-mingw && [ "$qt_from_source" = 1 ] && ! grep -q '^source ' "$deps/stamps/qt6-mingw"; then
  rm -f "$deps/stamps/qt6-mingw"
fi

qt_upstream() { sed 's/^[0-9]*://; s/^qt6-base_//; s/[+~-].*//'; }  # 6.4.2 of 6.4.2+dfsg-10

qt_unpack() {  # qt_unpack ARCHIVE
  rm -rf "$deps/qt6-mingw"
  if ! tar -I zstd -xf "$1" -C "$deps" || [ ! -f "$deps/qt6-mingw/lib/cmake/Qt6/Qt6Config.cmake" ]; then
    rm -rf "$deps/qt6-mingw"
    echo "$1 did not unpack to a Qt (qt6-mingw/lib/cmake/Qt6/Qt6Config.cmake): replace it with a good copy," \
         "or set STRANDKEEP_QT_FROM_SOURCE=1 to build Qt from Debian's source package instead." >&2
    exit 1
  fi
  echo "$1" > "$deps/qt6-mingw/.from"
  mkdir -p "$deps/stamps" && sha256sum "$1" > "$deps/stamps/qt6-mingw"
}

qt_build_from_source() {
  local host_version build=$src/qt6-base-build qt=$deps/qt6-mingw log=$logs/qt6-base.log
  local toolchain=$deps/qt6-mingw-toolchain.cmake
  host_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
  local estimate="about 30 minutes with 2 jobs"
  [ "$jobs" = 2 ] || estimate="about $(( 1 + 60 / jobs )) minutes with $jobs jobs (about 30 with 2)"
  echo "Building Qt for MinGW from Debian's qt6-base source package, once per machine:" \
       "$estimate; STRANDKEEP_JOBS sets the number of jobs."
  echo "  Its log: $log"
  echo "  A prepared archive ($qt_archive_name, in STRANDKEEP_QT_MINGW_TARBALL) takes seconds instead."
  fetch_source qt6-base "$host_version"
  if [ "$(qt_upstream < "$src/qt6-base/.debian-version")" != "$(qt_upstream <<<"$host_version")" ]; then
    echo "Debian's qt6-base source package is $(cat "$src/qt6-base/.debian-version"), but the host's Qt tools" \
         "(qt6-base-dev-tools) are $host_version: the Windows Qt must be the version of the host's moc, rcc and uic." >&2
    echo "Bring both to one version (apt-get update && apt-get install qt6-base-dev qt6-base-dev-tools)," \
         "then delete $src/qt6-base and run this script again." >&2
    exit 1
  fi
  # Qt keeps this file's path in its qt.toolchain.cmake; a copy beside it replaces that path below.
  # Not cmake/mingw-w64.cmake: Qt carries this file inside its install tree, where the program's
  # own settings (-static, Wine as the emulator, the libraries' prefix) have no place, and it must
  # stay the file the prepared archive was built with.
  cat > "$toolchain" <<'EOF'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_AR ${TOOLCHAIN_PREFIX}-ar CACHE FILEPATH "ar")
set(CMAKE_RANLIB ${TOOLCHAIN_PREFIX}-ranlib CACHE FILEPATH "ranlib")
set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
  rm -rf "$build" "$qt"
  # qtbase only, static: Core, Gui, Widgets and Test with the Windows, offscreen and minimal
  # platform plugins and the Vista style; PNG, FreeType, HarfBuzz and PCRE2 bundled; no network,
  # SQL, OpenGL, D-Bus, printing, XML or Vulkan.
  "${nice[@]}" cmake -S "$src/qt6-base" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_INSTALL_PREFIX="$qt" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DINPUT_opengl=no -DFEATURE_dbus=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_testlib=ON \
    -DFEATURE_androiddeployqt=OFF -DFEATURE_zstd=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_png=ON -DFEATURE_system_png=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
    -DFEATURE_harfbuzz=ON -DFEATURE_system_harfbuzz=OFF -DFEATURE_freetype=ON -DFEATURE_system_freetype=OFF \
    -DFEATURE_system_pcre2=OFF -DFEATURE_icu=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_direct2d=ON -DFEATURE_direct2d1_1=OFF \
    >"$log" 2>&1 || { echo "Configuring Qt failed: see $log" >&2; exit 1; }
  "${nice[@]}" cmake --build "$build" --parallel "$jobs" >>"$log" 2>&1 ||
    { echo "Building Qt failed: see $log (run this script again to retry)" >&2; exit 1; }
  cmake --install "$build" >>"$log" 2>&1 || { echo "Installing Qt failed: see $log" >&2; exit 1; }
  # Relocatable: qt-cmake's toolchain file chain-loads the MinGW one from beside itself.
  cp "$toolchain" "$qt/lib/cmake/Qt6/mingw-toolchain.cmake"
  sed -i "s|set(__qt_initially_configured_toolchain_file \"$toolchain\")|set(__qt_initially_configured_toolchain_file \"\${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake\")|" \
    "$qt/lib/cmake/Qt6/qt.toolchain.cmake"
  if ! grep -qF 'set(__qt_initially_configured_toolchain_file "${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake")' \
         "$qt/lib/cmake/Qt6/qt.toolchain.cmake"; then
    echo "Qt was built, but $qt/lib/cmake/Qt6/qt.toolchain.cmake does not name its MinGW toolchain file" \
         "as expected, so qt-cmake would not find it once the folder moves. See $log; delete $qt and run again." >&2
    exit 1
  fi
  rm -f "$toolchain"
  cat > "$qt/README-qtwin.txt" <<EOF
Static Qt $(qt_upstream <<<"$host_version") (qtbase: Core, Gui, Widgets, Test) for x86_64-w64-mingw32 (posix thread model),
built from Debian source package $(cat "$src/qt6-base/.debian-version") by scripts/windows-deps.sh.
Host tools (moc, rcc, uic) from /usr: Debian's qt6-base-dev-tools $host_version.
Usage: <this dir>/bin/qt-cmake -S src -B build -G Ninja -DCMAKE_BUILD_TYPE=Release (the tree is relocatable).
EOF
  echo "source $(cat "$src/qt6-base/.debian-version")" > "$qt/.from"
  rm -rf "$build"
  mkdir -p "$deps/stamps" && echo "source $(cat "$src/qt6-base/.debian-version"), host tools $host_version" > "$deps/stamps/qt6-mingw"
}

if ! stamp qt6-mingw; then
  t0=$(date +%s)
  qt_tar=""
  if [ -n "${STRANDKEEP_QT_MINGW_TARBALL:-}" ] && [ "$qt_from_source" != 1 ]; then
    if [ ! -f "$STRANDKEEP_QT_MINGW_TARBALL" ]; then
      echo "STRANDKEEP_QT_MINGW_TARBALL is $STRANDKEEP_QT_MINGW_TARBALL, which is not a file." >&2
      echo "Point it at $qt_archive_name, or unset it to build Qt from Debian's source package (about 30 minutes on 2 cores)." >&2
      exit 1
    fi
    qt_tar=$STRANDKEEP_QT_MINGW_TARBALL
  elif [ "$qt_from_source" != 1 ] && [ -f "$root/../shared/windows/$qt_archive_name" ]; then
    qt_tar=$root/../shared/windows/$qt_archive_name
  fi
  if [ -n "$qt_tar" ]; then
    qt_unpack "$qt_tar"
  else
    qt_build_from_source
  fi
  elapsed "Qt 6 (static, MinGW)" "$t0"
fi

# --- header-only libraries from Debian's packages ---------------------------------------------
if ! stamp headers; then
  rm -rf "$prefix/include/nlohmann" "$prefix/include/spdlog" "$prefix/include/fmt" "$prefix/share/cmake/nlohmann_json"
  cp -a /usr/include/nlohmann /usr/include/spdlog /usr/include/fmt /usr/include/httplib.h "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  # spdlog and fmt header-only: Debian's packages link the compiled Linux libraries.
  mkdir -p "$prefix/lib/cmake/spdlog"
  cat > "$prefix/lib/cmake/spdlog/spdlogConfig.cmake" <<'EOF'
# spdlog with fmt, both header-only (Debian's headers).
get_filename_component(_spdlog_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET spdlog::spdlog)
  add_library(spdlog::spdlog INTERFACE IMPORTED)
  set_target_properties(spdlog::spdlog PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_spdlog_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "SPDLOG_FMT_EXTERNAL;FMT_HEADER_ONLY")
endif()
set(spdlog_FOUND TRUE)
EOF
  cat > "$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
Name: cpp-httplib
Description: C++ HTTP/HTTPS server and client library (header-only)
Version: $(dpkg-query -W -f='${Version}' libcpp-httplib-dev | sed 's/+.*//')
Cflags: -I\${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT
Libs: -lws2_32 -lcrypt32
EOF
  mkdir -p "$deps/stamps"
  dpkg-query -W -f='${Package} ${Version}\n' nlohmann-json3-dev libspdlog-dev libfmt-dev libcpp-httplib-dev > "$deps/stamps/headers"
fi

# --- utf8proc ----------------------------------------------------------------------------------
if ! stamp utf8proc; then
  t0=$(date +%s)
  fetch_source utf8proc
  (cd "$src/utf8proc" &&
     "${nice[@]}" $mingw-gcc-posix -O2 -DUTF8PROC_STATIC -c utf8proc.c -o utf8proc.o &&
     $mingw-ar rcs "$prefix/lib/libutf8proc.a" utf8proc.o &&
     cp utf8proc.h "$prefix/include/")
  cat > "$prefix/lib/pkgconfig/libutf8proc.pc" <<EOF
prefix=$prefix
Name: libutf8proc
Description: UTF-8 processing library (static)
Version: $(sed -n 's/^utf8proc_\([0-9.]*\).*/\1/p' "$src/utf8proc/.debian-version")
Cflags: -I\${prefix}/include -DUTF8PROC_STATIC
Libs: -L\${prefix}/lib -lutf8proc
EOF
  done_stamp utf8proc
  elapsed utf8proc "$t0"
fi

# --- SQLite ------------------------------------------------------------------------------------
if ! stamp sqlite3; then
  t0=$(date +%s)
  fetch_source sqlite3
  # The amalgamation is generated on the host (tclsh and small generator programs).
  mkdir -p "$src/sqlite3-host"
  (cd "$src/sqlite3-host" &&
     { [ -f Makefile ] || "${nice[@]}" "$src/sqlite3/configure" --disable-tcl >/dev/null; } &&
     "${nice[@]}" make -j"$jobs" sqlite3.c >/dev/null &&
     "${nice[@]}" $mingw-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_DEFAULT_FOREIGN_KEYS=1 \
        -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_ENABLE_COLUMN_METADATA -c sqlite3.c -o sqlite3.o &&
     $mingw-ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o &&
     cp sqlite3.h sqlite3ext.h "$prefix/include/")
  done_stamp sqlite3
  elapsed SQLite "$t0"
fi

# --- OpenSSL -----------------------------------------------------------------------------------
if ! stamp openssl; then
  t0=$(date +%s)
  fetch_source openssl
  rm -rf "$src/openssl-build" && mkdir -p "$src/openssl-build"
  (cd "$src/openssl-build" &&
     "${nice[@]}" perl "$src/openssl/Configure" mingw64 --cross-compile-prefix=$mingw- \
        --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
        no-shared no-module no-dso no-tests no-engine no-legacy no-ui-console \
        no-aria no-bf no-camellia no-cast no-cms no-cmp no-comp no-ct no-dtls no-gost no-idea \
        no-md4 no-mdc2 no-ocb no-rc2 no-rc4 no-rc5 no-rfc3779 no-seed no-siphash no-sm2 no-sm3 \
        no-sm4 no-srp no-srtp no-ssl3 no-ts no-whirlpool >"$logs/openssl.log" 2>&1 &&
     "${nice[@]}" make -j"$jobs" build_libs >>"$logs/openssl.log" 2>&1 &&
     make install_dev >>"$logs/openssl.log" 2>&1) || { echo "OpenSSL failed: see $logs/openssl.log" >&2; exit 1; }
  rm -rf "$src/openssl-build"
  done_stamp openssl
  elapsed OpenSSL "$t0"
fi

# --- libcurl -----------------------------------------------------------------------------------
if ! stamp curl; then
  t0=$(date +%s)
  fetch_source curl
  rm -rf "$src/curl-build"
  "${nice[@]}" cmake -S "$src/curl" -B "$src/curl-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DENABLE_UNICODE=ON \
    >"$logs/curl.log" 2>&1 || { echo "libcurl failed: see $logs/curl.log" >&2; exit 1; }
  "${nice[@]}" cmake --build "$src/curl-build" -j"$jobs" >>"$logs/curl.log" 2>&1 || { echo "libcurl failed: see $logs/curl.log" >&2; exit 1; }
  cmake --install "$src/curl-build" >>"$logs/curl.log" 2>&1
  rm -rf "$src/curl-build"
  done_stamp curl
  elapsed libcurl "$t0"
fi

echo "Windows dependencies in $deps:"
cat "$deps"/stamps/* | sed 's/^/  /'

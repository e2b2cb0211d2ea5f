#!/usr/bin/env bash
# Prepares every library the Windows build needs, from Debian's packages and source packages
# only, for the MinGW-w64 cross compiler (cmake/mingw-w64.cmake):
#   Qt 6 (static)         unpacked from the tarball built from Debian's qt6-base source package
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

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=(sudo); else
    echo "Run this script as root, or install sudo: it installs packages and an apt source." >&2
    exit 1
  fi
fi
apt_get() { "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }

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
fetch_source() {  # fetch_source PACKAGE -> unpacked tree in $src/PACKAGE
  local pkg=$1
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
  # Newest version first; a mirror may lack the newest security update's sources.
  local version dsc=""
  for version in $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -u -V -r); do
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
# The clone may sit anywhere (CI clones elsewhere): an explicit path first, then the shared
# folder beside the repository, then its usual place on these machines.
if ! stamp qt6-mingw; then
  t0=$(date +%s)
  qt_tar=""
  for candidate in "${STRANDKEEP_QT_MINGW_TARBALL:-}" "$root/../shared/windows/qt6-mingw-6.4.2-static.tar.zst" \
                   /work/shared/windows/qt6-mingw-6.4.2-static.tar.zst; do
    if [ -n "$candidate" ] && [ -f "$candidate" ]; then qt_tar=$candidate; break; fi
  done
  if [ -z "$qt_tar" ]; then
    echo "The static Qt for MinGW (qt6-mingw-6.4.2-static.tar.zst) was not found." >&2
    echo "Set STRANDKEEP_QT_MINGW_TARBALL to its path, or place it in ../shared/windows/." >&2
    exit 1
  fi
  rm -rf "$deps/qt6-mingw"
  tar -I zstd -xf "$qt_tar" -C "$deps"
  echo "$qt_tar" > "$deps/qt6-mingw/.from"
  mkdir -p "$deps/stamps" && sha256sum "$qt_tar" > "$deps/stamps/qt6-mingw"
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

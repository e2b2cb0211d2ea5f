# Cross-compiles the Windows program on Linux with MinGW-w64 (64-bit, POSIX thread model: the
# win32 model has no std::mutex or std::thread) and runs what it builds under Wine.
#
# The Windows libraries come from scripts/windows-deps.sh, which installs them under one prefix:
# $STRANDKEEP_WIN_DEPS/prefix, by default ~/.cache/strandkeep/windows-deps/prefix (or under
# $XDG_CACHE_HOME).
# Qt is unpacked beside it as qt6-mingw/ and uses the host's Qt tools from /usr.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_mingw x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${_mingw}-ranlib CACHE FILEPATH "Ranlib")

# One self-contained .exe: the C and C++ runtimes and winpthreads linked in, so that the
# programs import only Windows system DLLs and run from any folder (and under Wine) as they are.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows 8 or later: the program's own minimum, and what cpp-httplib needs in the tests.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0602 -DWINVER=0x0602")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0602 -DWINVER=0x0602")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# The toolchain file is read again for every try_compile: keep the prefix in the environment.
if(NOT DEFINED ENV{STRANDKEEP_WIN_DEPS})
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(ENV{STRANDKEEP_WIN_DEPS} "$ENV{XDG_CACHE_HOME}/strandkeep/windows-deps")
  else()
    set(ENV{STRANDKEEP_WIN_DEPS} "$ENV{HOME}/.cache/strandkeep/windows-deps")
  endif()
endif()
set(STRANDKEEP_WIN_PREFIX "$ENV{STRANDKEEP_WIN_DEPS}/prefix")
set(STRANDKEEP_WIN_QT "$ENV{STRANDKEEP_WIN_DEPS}/qt6-mingw")

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${STRANDKEEP_WIN_PREFIX} ${STRANDKEEP_WIN_QT})
set(CMAKE_PREFIX_PATH ${STRANDKEEP_WIN_PREFIX} ${STRANDKEEP_WIN_QT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries only; pkg-config sees the Windows prefix, never the host's .pc files.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${STRANDKEEP_WIN_PREFIX})
set(ENV{PKG_CONFIG_LIBDIR} "${STRANDKEEP_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Qt's code generators (moc, rcc, uic) run on the host: Debian's Qt of the same version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# A static Qt carries its plugins and platform libraries as imported targets that every
# directory linking the desktop layer (src/app, tests/app) must see.
set(CMAKE_FIND_PACKAGE_TARGETS_GLOBAL TRUE)

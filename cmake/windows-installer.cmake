# The per-user Windows installer as the target "installer": makensis (Debian's nsis package)
# builds packaging/windows/strandkeep.nsi around the built program into
# <build folder>/strandkeep-<version>-setup.exe, with the one version text of src/update/version.h.

set(STRANDKEEP_INSTALLER ${CMAKE_BINARY_DIR}/strandkeep-${STRANDKEEP_VERSION_TEXT}-setup.exe)
# VIProductVersion takes exactly four numbers.
string(REPLACE "." ";" version_numbers "${PROJECT_VERSION}")
list(LENGTH version_numbers version_count)
while(version_count LESS 4)
  list(APPEND version_numbers 0)
  math(EXPR version_count "${version_count} + 1")
endwhile()
list(JOIN version_numbers "." installer_version4)

# What is shipped (STRANDKEEP_PACKAGED) is packed small with LZMA; the installer that the tests
# install is packed with zlib, five times faster to build.
if(STRANDKEEP_PACKAGED)
  set(installer_compressor lzma)
else()
  set(installer_compressor zlib)
endif()

find_program(MAKENSIS makensis)
if(MAKENSIS)
  set(script ${PROJECT_SOURCE_DIR}/packaging/windows/strandkeep.nsi)
  # What the program's build copies to assets/ beside it (src/app/CMakeLists.txt).
  list(TRANSFORM STRANDKEEP_SHIPPED_ASSETS PREPEND ${PROJECT_SOURCE_DIR}/assets/ OUTPUT_VARIABLE installer_assets)
  add_custom_command(OUTPUT ${STRANDKEEP_INSTALLER}
    COMMAND ${MAKENSIS} -V2 -NOCD
            -DVERSION=${STRANDKEEP_VERSION_TEXT} -DVERSION4=${installer_version4}
            -DBIN_DIR=$<TARGET_FILE_DIR:strandkeep> -DICON=${PROJECT_SOURCE_DIR}/assets/icon.ico
            -DOUT_FILE=${STRANDKEEP_INSTALLER} -DCOMPRESSOR=${installer_compressor} ${script}
    DEPENDS strandkeep ${script} ${installer_assets}
    COMMENT "Building the installer ${STRANDKEEP_INSTALLER}"
    VERBATIM)
  add_custom_target(installer DEPENDS ${STRANDKEEP_INSTALLER})
else()
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -E echo "makensis was not found: install Debian's nsis package (scripts/windows-deps.sh installs it), then configure again."
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()

# The Debian package of the system-layout build: the program in /usr/bin, its images in
# /usr/share/quorvex-strandkeep/assets (where config_manager's RESOURCE_DIR points), the menu
# entry, the icon at each of its sizes in the hicolor theme, and the AppStream metadata.
# `cpack -G DEB` in the build folder writes quorvex-strandkeep_<version>_<arch>.deb.
set(STRANDKEEP_APP_ID com.quorvex.Strandkeep)
set(STRANDKEEP_DEB_MAINTAINER "Quorvex Strandkeep maintainers <maintainers@quorvex.com>" CACHE STRING
  "The Maintainer field of the Debian package")
set(packaging ${PROJECT_SOURCE_DIR}/packaging/linux)
set(generated ${CMAKE_BINARY_DIR}/packaging)

# Dates from SOURCE_DATE_EPOCH when it is set, so that the same sources give the same package.
string(TIMESTAMP STRANDKEEP_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP STRANDKEEP_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(STRINGS ${PROJECT_SOURCE_DIR}/src/update/version.h url_line REGEX "WEBSITE_URL = \"[^\"]+\"")
string(REGEX REPLACE ".*WEBSITE_URL = \"([^\"]+)\".*" "\\1" STRANDKEEP_WEBSITE_URL "${url_line}")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STRANDKEEP_DEB_MAINTAINER}")
configure_file(${packaging}/${STRANDKEEP_APP_ID}.metainfo.xml.in ${generated}/${STRANDKEEP_APP_ID}.metainfo.xml @ONLY)
configure_file(${packaging}/changelog.in ${generated}/changelog @ONLY)
configure_file(${packaging}/strandkeep.1 ${generated}/strandkeep.1 COPYONLY)
# Debian wants the changelog and the manual compressed to the full, without a name or time in
# the gzip header.
execute_process(COMMAND gzip -9nf ${generated}/changelog ${generated}/strandkeep.1
                RESULT_VARIABLE gzip_failed)
if(gzip_failed)
  message(FATAL_ERROR "gzip could not compress ${generated}/changelog; install gzip.")
endif()

install(TARGETS strandkeep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/assets/logo.png ${PROJECT_SOURCE_DIR}/assets/logo_dark.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvex-strandkeep/assets)
install(FILES ${packaging}/${STRANDKEEP_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${generated}/${STRANDKEEP_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# The tray's idle image is the program's mark at the small sizes; logo.png is the same at 256.
foreach(size 16 24 32 64)
  install(FILES ${PROJECT_SOURCE_DIR}/assets/tray_idle_${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${STRANDKEEP_APP_ID}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/assets/logo.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME ${STRANDKEEP_APP_ID}.png)
install(FILES ${generated}/strandkeep.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaging}/copyright ${generated}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvex-strandkeep)

# cpack installs what the preset built (the program), not every target of the folder.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvex-strandkeep)
set(CPACK_PACKAGE_VENDOR Quorvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${STRANDKEEP_WEBSITE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# "Open backup folder" and "Open log folder" go through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "daily backups of your folders to another disk, from the tray
Quorvex Strandkeep lives in the notification area. Every day it copies the
folders that matter to another disk, keeps every replaced or deleted file in
a dated archive, prunes that archive by age and by space, and refuses to write
to any folder that is not the disk the backup was set up on.")
include(CPack)

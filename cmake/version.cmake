# The one version text lives in src/update/version.h; project(VERSION ...) must say the same, and
# configuring stops otherwise. Sets STRANDKEEP_VERSION_TEXT and STRANDKEEP_PRODUCT_NAME for the
# build (Windows resources) and the tests that start the real program.
set(header ${PROJECT_SOURCE_DIR}/src/update/version.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
file(STRINGS ${header} version_line REGEX "constexpr const char\\* VERSION = \"[^\"]+\"")
file(STRINGS ${header} product_line REGEX "constexpr const char\\* PRODUCT_NAME = \"[^\"]+\"")
string(REGEX REPLACE ".*VERSION = \"([^\"]+)\".*" "\\1" STRANDKEEP_VERSION_TEXT "${version_line}")
string(REGEX REPLACE ".*PRODUCT_NAME = \"([^\"]+)\".*" "\\1" STRANDKEEP_PRODUCT_NAME "${product_line}")
if(NOT STRANDKEEP_VERSION_TEXT STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The version in ${header} (${STRANDKEEP_VERSION_TEXT}) differs from project(VERSION "
                      "${PROJECT_VERSION}) in CMakeLists.txt: set both to the same version.")
endif()

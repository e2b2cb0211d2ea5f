# Extras of the update tests: HTTPS servers on the loopback interface (cpp-httplib with
# OpenSSL), and a stand-in program built with self-replacement enabled for the swap tests.
# POSIX only for now (forked servers, POSIX swap).
if(WIN32)
  return()
endif()
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)

add_executable(updater_swap_helper
  ${CMAKE_CURRENT_LIST_DIR}/swap_helper.cpp ${PROJECT_SOURCE_DIR}/src/update/updater.cpp)
target_compile_definitions(updater_swap_helper PRIVATE STRANDKEEP_PACKAGED=1)
target_link_libraries(updater_swap_helper PRIVATE strandkeep_version CURL::libcurl OpenSSL::Crypto)
set_target_properties(updater_swap_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${STRANDKEEP_TEST_BIN})

if(TARGET updater_test)
  target_link_libraries(updater_test PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(updater_test PRIVATE
    UPDATER_SWAP_HELPER="$<TARGET_FILE:updater_swap_helper>")
  add_dependencies(updater_test updater_swap_helper)
endif()

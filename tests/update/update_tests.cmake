# Extras of the update tests: a stand-in program built with self-replacement enabled for the
# swap tests, and (not on Windows) HTTPS servers on the loopback interface (cpp-httplib with
# OpenSSL, forked servers).
find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)

# The library's own sources, compiled again with self-replacement enabled.
get_target_property(updater_sources strandkeep_updater SOURCES)
get_target_property(updater_folder strandkeep_updater SOURCE_DIR)
list(TRANSFORM updater_sources PREPEND ${updater_folder}/)
add_executable(updater_swap_helper ${CMAKE_CURRENT_LIST_DIR}/swap_helper.cpp ${updater_sources})
target_compile_definitions(updater_swap_helper PRIVATE STRANDKEEP_PACKAGED=1)
target_link_libraries(updater_swap_helper PRIVATE strandkeep_version CURL::libcurl OpenSSL::Crypto)
set_target_properties(updater_swap_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${STRANDKEEP_TEST_BIN})

if(TARGET updater_test)
  target_link_libraries(updater_test PRIVATE OpenSSL::Crypto)
  if(NOT WIN32)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    target_link_libraries(updater_test PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL)
  endif()
  target_compile_definitions(updater_test PRIVATE
    UPDATER_SWAP_HELPER="$<TARGET_FILE:updater_swap_helper>")
  add_dependencies(updater_test updater_swap_helper)
endif()

# Signed manifests: the signing command's library, test keys made with OpenSSL, and the key the
# build was configured with, to compare with the one it reads.
if(TARGET signature_test)
  target_link_libraries(signature_test PRIVATE strandkeep_manifest_signing OpenSSL::Crypto)
  if(NOT WIN32)
    target_link_libraries(signature_test PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL)
  endif()
  target_compile_definitions(signature_test PRIVATE
    STRANDKEEP_TEST_BUILD_KEY="${STRANDKEEP_UPDATE_PUBLIC_KEY}")
endif()

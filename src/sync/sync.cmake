# Sync runs and their tests, and the line-forwarding benchmark. Included from
# the top-level CMakeLists.txt after src/remote/remote.cmake.

add_library(companion_sync STATIC ${CMAKE_SOURCE_DIR}/src/sync/sync_runs.cpp)
target_link_libraries(companion_sync PUBLIC companion_remote_core)

# Run from the remote tests' bundle, so that rclonePath() is the launcher.
add_executable(sync_tests
  ${CMAKE_SOURCE_DIR}/tests/remote/main.cpp
  ${CMAKE_SOURCE_DIR}/tests/remote/peers.cpp
  ${CMAKE_SOURCE_DIR}/tests/sync/sync_runs_test.cpp)
target_link_libraries(sync_tests PRIVATE companion_sync GTest::gmock GTest::gtest)
target_include_directories(sync_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/remote)
target_compile_definitions(sync_tests PRIVATE
  COMPANION_BUILD_DIR="${CMAKE_BINARY_DIR}"
  COMPANION_HELPERS_DIR="${CMAKE_BINARY_DIR}/test-helpers")
set_target_properties(sync_tests PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${COMPANION_REMOTE_TEST_APP}/Contents/MacOS")
add_dependencies(sync_tests remote_core_tests)
gtest_discover_tests(sync_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)

# The top-level file makes one program per bench/*.cpp; this one needs us.
if(TARGET bench_sync_lines)
  target_link_libraries(bench_sync_lines PRIVATE companion_sync)
endif()

# Sync runs and their tests, and the line-forwarding benchmark. Included from
# the top-level CMakeLists.txt after src/remote/remote.cmake.

add_library(companion_sync STATIC ${CMAKE_SOURCE_DIR}/src/sync/sync_runs.cpp)
target_link_libraries(companion_sync PUBLIC companion_remote_core)

# The tests run from a bundle of their own whose Contents/Helpers/rclone is
# the launcher, so that rclonePath() is the real tool as in the agent.
set(COMPANION_SYNC_TEST_APP "${CMAKE_BINARY_DIR}/sync-tests.app")
file(WRITE "${COMPANION_SYNC_TEST_APP}/Contents/Info.plist" [=[<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>sync_tests</string>
  <key>CFBundleIdentifier</key><string>es.quillorbit.tavio.companion.synctests</string>
</dict>
</plist>
]=])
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
  RUNTIME_OUTPUT_DIRECTORY "${COMPANION_SYNC_TEST_APP}/Contents/MacOS")
add_dependencies(sync_tests companion_rclone_launcher)
add_custom_command(TARGET sync_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory "${COMPANION_SYNC_TEST_APP}/Contents/Helpers"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "$<TARGET_FILE:companion_rclone_launcher>"
          "${COMPANION_SYNC_TEST_APP}/Contents/Helpers/rclone")
gtest_discover_tests(sync_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)

# The top-level file makes one program per bench/*.cpp; this one needs us.
if(TARGET bench_sync_lines)
  target_link_libraries(bench_sync_lines PRIVATE companion_sync)
endif()

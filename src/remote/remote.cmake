# Remote storage: the rclone tool and its environment, the configuration
# store, connection descriptions; the bundle's rclone launcher; their tests.
# Included from the top-level CMakeLists.txt after the components it uses.

add_library(companion_remote_core STATIC
  ${CMAKE_SOURCE_DIR}/src/platform/library_folders.cpp
  ${CMAKE_SOURCE_DIR}/src/remote/rclone_tool.cpp
  ${CMAKE_SOURCE_DIR}/src/remote/rclone_config.cpp
  ${CMAKE_SOURCE_DIR}/src/remote/connection.cpp
  ${CMAKE_SOURCE_DIR}/src/remote/tools.cpp
  ${CMAKE_SOURCE_DIR}/src/remote/client_process.cpp
  ${CMAKE_SOURCE_DIR}/src/remote/remote_access.cpp
  ${CMAKE_SOURCE_DIR}/src/remote/mounts.cpp)
target_include_directories(companion_remote_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${COMPANION_GENERATED})
target_link_libraries(companion_remote_core PUBLIC companion_process companion_policy companion_system)

# Contents/Helpers/rclone of the bundle: hands every command to the system's
# rclone, and serves "nfsmount" with its FUSE mount.
add_executable(companion_rclone_launcher ${CMAKE_SOURCE_DIR}/src/remote/launcher/main.cpp)
target_link_libraries(companion_rclone_launcher PRIVATE companion_system)
companion_static_runtime(companion_rclone_launcher)
set_target_properties(companion_rclone_launcher PROPERTIES
  OUTPUT_NAME rclone
  RUNTIME_OUTPUT_DIRECTORY "${COMPANION_APP_DIR}/Contents/Helpers")

# A program that runs the library's calls in a process of their own: the
# one-time values, the import run by many processes at once, and resolving
# from inside or outside a bundle.
add_executable(helper_remote_probe ${CMAKE_SOURCE_DIR}/tests/remote/helpers/remote_probe.cpp)
target_link_libraries(helper_remote_probe PRIVATE companion_remote_core)
set_target_properties(helper_remote_probe PROPERTIES OUTPUT_NAME remote_probe
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-helpers)

# The tests run from a bundle of their own whose Contents/Helpers/rclone is
# the launcher, so that rclonePath() is the real tool as in the agent.
set(COMPANION_REMOTE_TEST_APP "${CMAKE_BINARY_DIR}/remote-tests.app")
file(WRITE "${COMPANION_REMOTE_TEST_APP}/Contents/Info.plist" [=[<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>remote_core_tests</string>
  <key>CFBundleIdentifier</key><string>es.quillorbit.tavio.companion.remotetests</string>
</dict>
</plist>
]=])
add_executable(remote_core_tests
  ${CMAKE_SOURCE_DIR}/tests/remote/main.cpp
  ${CMAKE_SOURCE_DIR}/tests/remote/peers.cpp
  ${CMAKE_SOURCE_DIR}/tests/remote/rclone_tool_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/remote/rclone_config_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/remote/connection_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/remote/launcher_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/remote/remote_access_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/remote/mounts_test.cpp)
target_link_libraries(remote_core_tests PRIVATE companion_remote_core GTest::gmock GTest::gtest)
target_include_directories(remote_core_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(remote_core_tests PRIVATE
  COMPANION_BUILD_DIR="${CMAKE_BINARY_DIR}"
  COMPANION_HELPERS_DIR="${CMAKE_BINARY_DIR}/test-helpers"
  COMPANION_LAUNCHER="$<TARGET_FILE:companion_rclone_launcher>")
set_target_properties(remote_core_tests PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${COMPANION_REMOTE_TEST_APP}/Contents/MacOS")
add_dependencies(remote_core_tests companion_rclone_launcher helper_remote_probe)
add_custom_command(TARGET remote_core_tests POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory "${COMPANION_REMOTE_TEST_APP}/Contents/Helpers"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "$<TARGET_FILE:companion_rclone_launcher>"
          "${COMPANION_REMOTE_TEST_APP}/Contents/Helpers/rclone")
gtest_discover_tests(remote_core_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)

# What cmake --install does beyond copying (the prefix is only known then,
# as in cmake --install BUILD --prefix P): companionctl's link on the PATH,
# and the systemd user units with the installed agent's path.
# In (from BUILD/install-settings.cmake): COMPANION_INSTALL_BUNDLES (the
# bundles' folder under the prefix), COMPANION_APP_NAME, COMPANION_EXECUTABLE_NAME,
# COMPANION_SERVICE_NAME, COMPANION_UNIT_TEMPLATES, COMPANION_HAS_CTL.
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

if(COMPANION_HAS_CTL)
  # A link: the client must run from its signed bundle.
  file(MAKE_DIRECTORY "${prefix}/bin")
  message(STATUS "Installing: ${prefix}/bin/companionctl")
  file(CREATE_LINK "../${COMPANION_INSTALL_BUNDLES}/Tavio Files Dev.app/Contents/MacOS/companionctl"
       "${prefix}/bin/companionctl" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${prefix}/bin/companionctl")
endif()

set(executable
    "${CMAKE_INSTALL_PREFIX}/${COMPANION_INSTALL_BUNDLES}/${COMPANION_APP_NAME}.app/Contents/MacOS/${COMPANION_EXECUTABLE_NAME}")
# One quoted word for systemd: backslashes and quotes escaped, % doubled.
string(REPLACE "\\" "\\\\" executable "${executable}")
string(REPLACE "\"" "\\\"" executable "${executable}")
string(REPLACE "%" "%%" executable "${executable}")
set(COMPANION_UNIT_EXECUTABLE "\"${executable}\"")
file(MAKE_DIRECTORY "${prefix}/lib/systemd/user")
foreach(template IN LISTS COMPANION_UNIT_TEMPLATES)
  get_filename_component(name "${template}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  message(STATUS "Installing: ${prefix}/lib/systemd/user/${name}")
  configure_file("${template}" "${prefix}/lib/systemd/user/${name}" @ONLY)
  file(CHMOD "${prefix}/lib/systemd/user/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${prefix}/lib/systemd/user/${name}")
endforeach()

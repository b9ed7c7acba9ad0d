# Runs at install time (see install.cmake), with TEVARO_VERSION, TEVARO_IDENTIFIER and
# TEVARO_BUILD_DIR set: the version's resources, the current/previous links, the launcher link
# and the desktop entry.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/tevaro")
set(version "${TEVARO_VERSION}")
if(EXISTS "${TEVARO_BUILD_DIR}/resources")
  file(COPY "${TEVARO_BUILD_DIR}/resources/" DESTINATION "${root}/versions/${version}/resources")
endif()
# The version that was current stays as previous; links are replaced by a rename.
if(IS_SYMLINK "${root}/current")
  file(READ_SYMLINK "${root}/current" old)
  if(NOT old STREQUAL "versions/${version}")
    file(CREATE_LINK "${old}" "${root}/.previous-install" SYMBOLIC)
    file(RENAME "${root}/.previous-install" "${root}/previous")
  endif()
elseif(EXISTS "${root}/current")
  message(FATAL_ERROR "${root}/current is not a link: remove it first")
endif()
file(CREATE_LINK "versions/${version}" "${root}/.current-install" SYMBOLIC)
file(RENAME "${root}/.current-install" "${root}/current")
message(STATUS "Installed: ${root}/current -> versions/${version}")

set(bin "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
file(MAKE_DIRECTORY "${bin}")
file(REMOVE "${bin}/tevaro")
file(CREATE_LINK "../lib/tevaro/current/tevaro" "${bin}/tevaro" SYMBOLIC)
message(STATUS "Installed: ${bin}/tevaro")

# Exec holds the launcher's path in quotes, so a prefix with blanks works; the characters the
# desktop entry format escapes inside quotes are refused rather than half escaped.
set(exec "${CMAKE_INSTALL_PREFIX}/bin/tevaro")
if(exec MATCHES "[\"`$\\%]")
  message(FATAL_ERROR "the install prefix may not hold \", `, $, \\ or %: ${CMAKE_INSTALL_PREFIX}")
endif()
set(apps "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications")
file(MAKE_DIRECTORY "${apps}")
file(WRITE "${apps}/${TEVARO_IDENTIFIER}.desktop" "[Desktop Entry]
Type=Application
Name=Tevaro
Comment=A Tevaro App
Exec=\"${exec}\"
Icon=${TEVARO_IDENTIFIER}
Terminal=false
Categories=Office;
StartupNotify=true
StartupWMClass=${TEVARO_IDENTIFIER}
")
message(STATUS "Installed: ${apps}/${TEVARO_IDENTIFIER}.desktop")

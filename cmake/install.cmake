# `cmake --install` (and `make install PREFIX=...`): a versioned tree that updates itself
#   <prefix>/lib/tevaro/versions/<version>/  tevaro, release.json, resources/
#   <prefix>/lib/tevaro/current -> versions/<version>   (previous -> the one it replaced)
#   <prefix>/bin/tevaro -> ../lib/tevaro/current/tevaro
#   <prefix>/share/applications/<id>.desktop, <prefix>/share/icons/hicolor/32x32/apps/<id>.png
file(STRINGS ${CMAKE_SOURCE_DIR}/src/context/generated_context.h TEVARO_CONTEXT_LINES
     REGEX "inline constexpr std::string_view k(Version|Identifier) = ")
string(REGEX MATCH "kVersion = \"([^\"]+)\"" _ "${TEVARO_CONTEXT_LINES}")
set(TEVARO_VERSION ${CMAKE_MATCH_1})
string(REGEX MATCH "kIdentifier = \"([^\"]+)\"" _ "${TEVARO_CONTEXT_LINES}")
set(TEVARO_IDENTIFIER ${CMAKE_MATCH_1})
if(NOT TEVARO_VERSION OR NOT TEVARO_IDENTIFIER)
  message(FATAL_ERROR "install: no version or identifier found in generated_context.h")
endif()
set(TEVARO_VERSION_DIR lib/tevaro/versions/${TEVARO_VERSION})

# The release target is the one src/platform/host_target.h gives for the compiler's target.
include(CheckCXXSourceCompiles)
foreach(_target linux-x86_64 linux-aarch64)
  string(MAKE_C_IDENTIFIER "TEVARO_RELEASE_TARGET_${_target}" _probe)
  set(CMAKE_REQUIRED_INCLUDES ${CMAKE_SOURCE_DIR}/src)
  set(CMAKE_REQUIRED_FLAGS -std=c++23)
  check_cxx_source_compiles("#include \"platform/host_target.h\"
    static_assert(platform::host_target::kReleaseTarget == \"${_target}\");
    int main() { return 0; }" ${_probe})
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_FLAGS)
  if(${_probe})
    set(TEVARO_RELEASE_TARGET ${_target})
  endif()
endforeach()
if(NOT TEVARO_RELEASE_TARGET)
  message(FATAL_ERROR "install: no release target known for this compiler's target")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/install/release.json
     "{\"version\":\"${TEVARO_VERSION}\",\"target\":\"${TEVARO_RELEASE_TARGET}\",\"executable\":\"tevaro\"}\n")
install(TARGETS tevaro RUNTIME DESTINATION ${TEVARO_VERSION_DIR})
install(FILES ${CMAKE_BINARY_DIR}/install/release.json DESTINATION ${TEVARO_VERSION_DIR})
install(DIRECTORY DESTINATION ${TEVARO_VERSION_DIR}/resources)
install(FILES ${CMAKE_SOURCE_DIR}/icons/tevaro/32x32.png DESTINATION share/icons/hicolor/32x32/apps
        RENAME ${TEVARO_IDENTIFIER}.png)

install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/tevaro\")
  set(version \"${TEVARO_VERSION}\")
  if(EXISTS \"${CMAKE_BINARY_DIR}/resources\")
    file(COPY \"${CMAKE_BINARY_DIR}/resources/\" DESTINATION \"\${root}/versions/\${version}/resources\")
  endif()
  # The version that was current stays as previous; links are replaced by a rename.
  if(IS_SYMLINK \"\${root}/current\")
    file(READ_SYMLINK \"\${root}/current\" old)
    if(NOT old STREQUAL \"versions/\${version}\")
      file(CREATE_LINK \"\${old}\" \"\${root}/.previous-install\" SYMBOLIC)
      file(RENAME \"\${root}/.previous-install\" \"\${root}/previous\")
    endif()
  elseif(EXISTS \"\${root}/current\")
    message(FATAL_ERROR \"\${root}/current is not a link: remove it first\")
  endif()
  file(CREATE_LINK \"versions/\${version}\" \"\${root}/.current-install\" SYMBOLIC)
  file(RENAME \"\${root}/.current-install\" \"\${root}/current\")
  message(STATUS \"Installed: \${root}/current -> versions/\${version}\")

  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(MAKE_DIRECTORY \"\${bin}\")
  file(REMOVE \"\${bin}/tevaro\")
  file(CREATE_LINK \"../lib/tevaro/current/tevaro\" \"\${bin}/tevaro\" SYMBOLIC)
  message(STATUS \"Installed: \${bin}/tevaro\")

  set(apps \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications\")
  file(MAKE_DIRECTORY \"\${apps}\")
  file(WRITE \"\${apps}/${TEVARO_IDENTIFIER}.desktop\" \"[Desktop Entry]
Type=Application
Name=Tevaro
Comment=A Tevaro App
Exec=\${CMAKE_INSTALL_PREFIX}/bin/tevaro
Icon=${TEVARO_IDENTIFIER}
Terminal=false
Categories=Office;
StartupWMClass=${TEVARO_IDENTIFIER}
\")
  message(STATUS \"Installed: \${apps}/${TEVARO_IDENTIFIER}.desktop\")
")

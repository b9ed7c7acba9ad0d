# `cmake --install` (and `make install PREFIX=...`): a versioned tree that updates itself
#   <prefix>/lib/tevaro/versions/<version>/  tevaro, release.json, resources/
#   <prefix>/lib/tevaro/current -> versions/<version>   (previous -> the one it replaced)
#   <prefix>/bin/tevaro -> ../lib/tevaro/current/tevaro
#   <prefix>/share/applications/<id>.desktop, <prefix>/share/icons/hicolor/<size>/apps/<id>.png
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
# The icon at each size launchers ask for, plus the scalable drawing; the build tree keeps the
# same layout under <build>/icons so a shell run from there finds its window icon too.
foreach(_size 32 48 64 128 256)
  set(_dir hicolor/${_size}x${_size}/apps)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/tevaro/${_size}x${_size}.png DESTINATION share/icons/${_dir}
          RENAME ${TEVARO_IDENTIFIER}.png)
  configure_file(${CMAKE_SOURCE_DIR}/icons/tevaro/${_size}x${_size}.png
                 ${CMAKE_BINARY_DIR}/icons/${_dir}/${TEVARO_IDENTIFIER}.png COPYONLY)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/tevaro/scalable.svg DESTINATION share/icons/hicolor/scalable/apps
        RENAME ${TEVARO_IDENTIFIER}.svg)
configure_file(${CMAKE_SOURCE_DIR}/icons/tevaro/scalable.svg
               ${CMAKE_BINARY_DIR}/icons/hicolor/scalable/apps/${TEVARO_IDENTIFIER}.svg COPYONLY)

# The links and the desktop entry are made at install time: the prefix may be given then.
install(CODE "set(TEVARO_VERSION \"${TEVARO_VERSION}\")
set(TEVARO_IDENTIFIER \"${TEVARO_IDENTIFIER}\")
set(TEVARO_BUILD_DIR \"${CMAKE_BINARY_DIR}\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_tree.cmake)

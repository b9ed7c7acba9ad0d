# Embeds the web dist and the default window icon into the executable. The build-time tool
# embed_assets compresses the dist into one table file, and an assembler stub places that file
# in the program's read-only data with .incbin: no source literal grows with the dist, so tens
# of megabytes cost compression time only.
enable_language(ASM)
find_package(PNG REQUIRED)

set(TEVARO_EMBED_QUALITY 9 CACHE STRING "Brotli quality of the embedded web assets (0 to 11)")

add_executable(embed_assets
  ${CMAKE_SOURCE_DIR}/tools/embed_assets/main.cpp
  ${CMAKE_SOURCE_DIR}/tools/embed_assets/table_writer.cpp)
target_include_directories(embed_assets PRIVATE
  ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tools/embed_assets)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto PNG::PNG Threads::Threads)

set(TEVARO_EMBED_DIR ${CMAKE_BINARY_DIR}/generated/embedded)

# tevaro_embed(<out-var> <mode> <input> <name> [DEPENDS files...] [ARGS args...]): the sources
# that define context::embedded::<name>() over what `embed_assets <mode>` made of <input>.
function(tevaro_embed out mode input name)
  cmake_parse_arguments(E "" "" "DEPENDS;ARGS" ${ARGN})
  set(base ${TEVARO_EMBED_DIR}/${name})
  add_custom_command(
    OUTPUT ${base}.bin ${base}.S ${base}.cpp
    COMMAND embed_assets ${mode} ${input} ${TEVARO_EMBED_DIR} ${name} ${E_ARGS}
    DEPENDS embed_assets ${E_DEPENDS}
    COMMENT "Embedding ${input} as ${name}"
    VERBATIM)
  set_source_files_properties(${base}.S PROPERTIES OBJECT_DEPENDS ${base}.bin)
  set(${out} ${base}.S ${base}.cpp PARENT_SCOPE)
endfunction()

# tevaro_embed_dist(<out-var> <dist-dir> <name>): a web dist as an asset table.
function(tevaro_embed_dist out dist name)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dist}/*)
  tevaro_embed(sources table ${dist} ${name} DEPENDS ${files} ARGS --quality ${TEVARO_EMBED_QUALITY})
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

tevaro_embed_dist(_web_sources ${TEVARO_WEB_DIST} web_assets)
set(_icon ${CMAKE_SOURCE_DIR}/icons/tevaro/32x32.png)
tevaro_embed(_icon_sources icon ${_icon} default_window_icon DEPENDS ${_icon} ARGS --size 32x32)

# Only data and accessors: it needs no part of the shell, so the data is made in parallel with
# the shell's library instead of after it.
add_library(tevaro_assets STATIC ${_web_sources} ${_icon_sources})
# The generated context in tevaro_context refers to this data, so whatever links tevaro_context
# gets tevaro_assets after it on the link line (tevaro_context is defined after this file is read).
cmake_language(DEFER CALL target_link_libraries tevaro_context PUBLIC tevaro_assets)

# Test wiring of the asset embedder: a fixture dist embedded by the real tool, and the table
# writer itself for tests and benchmarks that build tables of their own.
set(_writer ${CMAKE_SOURCE_DIR}/tools/embed_assets/table_writer.cpp)

if(TARGET unit_context)
  tevaro_embed_dist(_fixture_sources ${CMAKE_SOURCE_DIR}/tests/unit/context/fixture-dist fixture_assets)
  add_library(tevaro_fixture_assets STATIC ${_fixture_sources})
  target_sources(unit_context PRIVATE ${_writer})
  target_include_directories(unit_context PRIVATE ${CMAKE_SOURCE_DIR}/tools/embed_assets)
  target_link_libraries(unit_context PRIVATE tevaro_fixture_assets)
endif()

if(TARGET bench_assets)
  target_sources(bench_assets PRIVATE ${_writer})
  target_include_directories(bench_assets PRIVATE ${CMAKE_SOURCE_DIR}/tools/embed_assets)
  target_compile_definitions(bench_assets PRIVATE TEVARO_EMBED_TOOL="$<TARGET_FILE:embed_assets>"
    TEVARO_ASM_COMPILER="${CMAKE_ASM_COMPILER}")
  add_dependencies(bench_assets embed_assets)
endif()

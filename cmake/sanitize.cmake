# Sanitizer builds, chosen at configure time; a plain build is left as it is.
#   -DTEVARO_SANITIZE=ON  AddressSanitizer and UndefinedBehaviorSanitizer, every report fatal:
#                         the unit tests and the corpus replays of fuzz/ (`make test`).
#   -DTEVARO_FUZZ=ON      clang only: the same plus libFuzzer coverage, for the fuzz_<name>
#                         programs of fuzz/ (`make fuzz`).
# TEVARO_SANITIZE also defines `sanitized_checks`: everything the sanitized ctest run needs
# (unit tests, fakes, corpus replays) and nothing it does not (the shell, end-to-end tests,
# benchmarks).
option(TEVARO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TEVARO_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(TEVARO_SANITIZE OR TEVARO_FUZZ)
  set(_tevaro_san -fsanitize=address,undefined -fno-sanitize-recover=all)
  # Optimised enough that the tests run at a useful speed, with line tables for the reports.
  add_compile_options(${_tevaro_san} -fno-omit-frame-pointer -O1 -g1)
  add_link_options(${_tevaro_san})
  if(TEVARO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      message(FATAL_ERROR "TEVARO_FUZZ needs clang (configure with CXX=clang++-19 CC=clang-19)")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link)
    # Asio looks for clang's old coroutine TS; clang has the standard coroutines it tests g++ for.
    add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
  endif()
endif()

if(TEVARO_SANITIZE)

  function(_tevaro_sanitized_checks)
    get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(fuzz_targets GLOBAL PROPERTY TEVARO_FUZZ_PROGRAMS)
    set(wanted ${fuzz_targets})
    foreach(t ${targets})
      if(t MATCHES "^(unit|fake)_")
        list(APPEND wanted ${t})
      endif()
    endforeach()
    add_custom_target(sanitized_checks)
    if(wanted)
      add_dependencies(sanitized_checks ${wanted})
    endif()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tevaro_sanitized_checks)
endif()

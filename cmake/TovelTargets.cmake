# Conventions that keep the per-folder build files short:
#  - a subsystem folder's *.cpp (not main.cpp) form its static library;
#  - its tests/*_test.cpp form one GoogleTest program, discovered by CTest;
#  - its tests/programs/*.cpp are helper programs the tests start (fakes, peers);
#  - its benchmarks/*.cpp are each a benchmark program.

function(tovel_add_subsystem name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${TOVEL_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS} Threads::Threads PRIVATE ${ARG_PRIVATE_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS} Threads::Threads)
  endif()
endfunction()

# Test programs see where the built programs and fixtures are.
function(tovel_test_definitions target)
  target_compile_definitions(${target} PRIVATE
    TOVEL_BUILD_DIR="${CMAKE_BINARY_DIR}"
    TOVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOVEL_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    TOVEL_TEST_PLUGIN_DIR="${CMAKE_BINARY_DIR}/test-plugins"
    TOVEL_TEST_PROGRAM_DIR="${CMAKE_BINARY_DIR}/test-programs")
endfunction()

function(tovel_add_tests name dir)
  cmake_parse_arguments(ARG "SERIAL" "" "LIBS;DEPENDS" ${ARGN})
  if(NOT TOVEL_BUILD_TESTS)
    return()
  endif()
  file(GLOB programs CONFIGURE_DEPENDS ${dir}/tests/programs/*.cpp)
  foreach(program ${programs})
    get_filename_component(program_name ${program} NAME_WE)
    add_executable(${program_name} ${program})
    target_compile_options(${program_name} PRIVATE ${TOVEL_WARNINGS})
    target_link_libraries(${program_name} PRIVATE ${ARG_LIBS} Threads::Threads)
    set_target_properties(${program_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-programs)
    tovel_test_definitions(${program_name})
    list(APPEND ARG_DEPENDS ${program_name})
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_compile_options(${name} PRIVATE ${TOVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tovel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  tovel_test_definitions(${name})
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  # SERIAL: tests that share the X server and JACK with each other (windows found by title,
  # devices heard through a capture client) run one at a time.
  if(ARG_SERIAL)
    set(serial_property RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${serial_property})
endfunction()

function(tovel_add_benchmarks dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT TOVEL_BUILD_BENCHMARKS)
    return()
  endif()
  file(GLOB benches CONFIGURE_DEPENDS ${dir}/benchmarks/*.cpp)
  foreach(bench ${benches})
    get_filename_component(bench_name ${bench} NAME_WE)
    add_executable(${bench_name} ${bench})
    target_compile_options(${bench_name} PRIVATE ${TOVEL_WARNINGS})
    target_link_libraries(${bench_name} PRIVATE ${ARG_LIBS} Threads::Threads)
    set_target_properties(${bench_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
    tovel_test_definitions(${bench_name})
  endforeach()
endfunction()

# A fuzz target: <dir>/fuzz/<name>.cpp, its seed inputs in <dir>/fuzz/corpus/<name>/ and its
# dictionary <dir>/fuzz/<name>.dict. SOURCES are compiled into it (parsers of a library that the
# target should not pull in whole). Each is listed in fuzz/targets.txt, which scripts/fuzz.sh runs.
function(tovel_add_fuzzer dir name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  if(NOT TOVEL_FUZZ)
    return()
  endif()
  get_filename_component(dir ${dir} ABSOLUTE)
  add_executable(${name} ${dir}/fuzz/${name}.cpp ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${TOVEL_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${name}\t${dir}/fuzz\n")
endfunction()

# queltvor_library(<name> SOURCES ... [LIBS ...]): one library per src/ folder, named queltvor_<name>.
function(queltvor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(queltvor_${name} STATIC ${ARG_SOURCES})
  target_include_directories(queltvor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(queltvor_${name} PUBLIC ${ARG_LIBS})
endfunction()

# queltvor_test(<name> SOURCES ... [LIBS ...] [LABELS ...]): one GoogleTest program, run by CTest headless.
function(queltvor_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} queltvor_testkit GTest::gtest GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUELTVOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${ARG_LABELS}")
endfunction()

# queltvor_bench(<name> SOURCES ... [LIBS ...]): one Google Benchmark program (not run by CTest).
function(queltvor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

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
  set(environment "QT_QPA_PLATFORM=offscreen;QUELTVOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(QUELTVOR_SANITIZE)
    # Tests of refused allocations need a failed allocation to throw, as it does outside ASan; full
    # stacks, so that the suppressions of outside libraries' leaks match.
    list(APPEND environment
         "ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:allocator_may_return_null=1:abort_on_error=1"
         "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan-suppressions.txt"
         "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${environment}"
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${ARG_LABELS}")
endfunction()

# queltvor_bench(<name> SOURCES ... [LIBS ...]): one Google Benchmark program (not run by CTest).
function(queltvor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# queltvor_folder_library(<name> [LIBS ...]): the library of one src/ folder, from every .cpp in it.
function(queltvor_folder_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(sources)
    queltvor_library(${name} SOURCES ${sources} LIBS ${ARG_LIBS})
  endif()
endfunction()

# queltvor_folder_tests(<prefix> [LIBS ...]): every <Name>Test.cpp in the folder is one test program <prefix>_<Name>.
function(queltvor_folder_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp)
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    string(REGEX REPLACE "Test$" "" stem ${stem})
    queltvor_test(${prefix}_${stem} SOURCES ${test} LIBS ${ARG_LIBS})
    # Private Avahi daemons on loopback hear each other and fall into name conflicts: one at a time.
    file(STRINGS ${test} avahi REGEX "PrivateAvahi\\.h")
    if(avahi)
      set_tests_properties(${prefix}_${stem} PROPERTIES RESOURCE_LOCK avahi)
    endif()
  endforeach()
endfunction()

# queltvor_folder_benchmarks(<prefix> [LIBS ...]): every <Name>Bench.cpp in the folder is one benchmark program.
function(queltvor_folder_benchmarks prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*Bench.cpp)
  foreach(bench IN LISTS benches)
    get_filename_component(stem ${bench} NAME_WE)
    queltvor_bench(bench_${prefix}_${stem} SOURCES ${bench} LIBS ${ARG_LIBS})
  endforeach()
endfunction()

# The src/ folders in build order: a folder depends only on folders listed before it.
set(QUELTVOR_FOLDERS
    support
    platform/dnssd platform/ica platform/hid platform/edsdk platform/maid3 platform/bundle
    image
    DriverAPI
    drivers/simulator drivers/ica drivers/fcusb drivers/canon drivers/nikon
    indi
    app
    panels
    indi/devices
    main)
if(QUELTVOR_SANITIZE)
  # Only these folders, so that folders added later never reach the sanitizer tree by accident.
  list(FILTER QUELTVOR_FOLDERS INCLUDE REGEX "^(support|platform/.+|image|DriverAPI|drivers/.+|indi)$")
endif()

# queltvor_add_folders(<folder>...): adds each listed folder of the current tree that has a CMakeLists.txt.
function(queltvor_add_folders)
  foreach(folder IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    endif()
  endforeach()
endfunction()

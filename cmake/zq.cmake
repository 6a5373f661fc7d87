# zq_library(NAME DIR [DIR...] LINK libs...): a static library of every .cpp in the given folders
# but main.cpp, which is a program's own (zq_program).
function(zq_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LINK" ${ARGN})
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(FILTER found EXCLUDE REGEX "/main\\.cpp$")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

# zq_program(NAME SOURCE... LINK libs...): one of the deployed programs, built when its sources exist.
function(zq_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  foreach(source ${ARG_SOURCES})
    if(NOT EXISTS ${source})
      return()
    endif()
  endforeach()
  foreach(lib ${ARG_LINK})
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# zq_test(NAME DIR [DIR...] LINK libs... [LABELS labels...] [NATIVE_ONLY regex...]): one GoogleTest program of
# every .cpp in the folders, and one helper program per .cpp in each folder's programs/ sub-folder. Tests
# whose whole name matches a NATIVE_ONLY regex get the label "native" too: the cross-built run under the
# emulator (scripts/armhf.sh) leaves them out. Say at the call why each one cannot run there.
function(zq_test name)
  cmake_parse_arguments(ARG "" "" "DIRS;LINK;LABELS;NATIVE_ONLY" ${ARGN})
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS "${dir}/*.cpp")
    list(APPEND sources ${found})
    file(GLOB programs CONFIGURE_DEPENDS "${dir}/programs/*.cpp")
    foreach(program ${programs})
      get_filename_component(stem ${program} NAME_WE)
      add_executable(${stem} ${program})
      target_link_libraries(${stem} PRIVATE ${ARG_LINK})
      # Header-only test helpers (support/*.h) without the support library.
      target_include_directories(${stem} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
      set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZQ_TEST_PROGRAMS_DIR})
      list(APPEND helperTargets ${stem})
    endforeach()
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} zq-test-support GTest::gmock_main)
  # Most of a test file's compile time is GoogleTest's headers: compiled in batches, they are read once a batch.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # The test code itself needs no -O2 (the libraries under test keep it): -O1 compiles it about 30 % faster.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT ZQ_SANITIZE AND NOT ZQ_LIBFUZZER)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  if(helperTargets)
    add_dependencies(${name} ${helperTargets})
  endif()
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 LABELS "${labels}")
  if(ARG_NATIVE_ONLY)
    # Test names are known only once the program has listed them: CTest reads this after that list.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}-native-only.cmake)
    set(regexes)
    foreach(regex ${ARG_NATIVE_ONLY})
      string(APPEND regexes " [==[${regex}]==]")
    endforeach()
    file(WRITE ${script} "foreach(test IN LISTS ${name}_TESTS)\n"
      "  foreach(regex${regexes})\n"
      "    if(test MATCHES \"^(\${regex})$\")\n"
      "      set_tests_properties(\${test} PROPERTIES LABELS \"${labels};native\")\n"
      "    endif()\n"
      "  endforeach()\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# zq_fuzz(NAME SOURCE file LINK libs...): a fuzz target, the function LLVMFuzzerTestOneInput in SOURCE,
# with its seed corpus in tests/fuzz/corpus/NAME/ and, when present, its dictionary
# tests/fuzz/corpus/NAME.dict. Built as fuzz/fuzz-NAME when its libraries exist. A normal build links
# it with our replay-and-mutate driver and runs it as the CTest test fuzz-NAME (label "fuzz", a few
# seconds); the libFuzzer build (ZQ_LIBFUZZER, scripts/fuzz.sh) links it with libFuzzer instead.
function(zq_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE" "LINK" ${ARGN})
  foreach(lib ${ARG_LINK})
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  set(target fuzz-${name})
  add_executable(${target} ${ARG_SOURCE})
  target_link_libraries(${target} PRIVATE ${ARG_LINK})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(ZQ_LIBFUZZER)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  target_link_libraries(${target} PRIVATE zq-fuzz-driver)
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus)
  set(args -max_total_time=${ZQ_FUZZ_SECONDS} -seed=1)
  if(EXISTS ${corpus}/${name}.dict)
    list(APPEND args -dict=${corpus}/${name}.dict)
  endif()
  add_test(NAME ${target} COMMAND ${target} ${args} ${corpus}/${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_tests_properties(${target} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# mavrel_add_test(NAME sources... LIBS libs... [LABELS labels...] [TIMEOUT seconds]
#                 [WRAPPER program] [SERIAL] [SEPARATE]) -- WRAPPER runs each test (and the listing
#                 of tests); SERIAL runs each test alone, for tests that judge how long the host
#                 takes; SEPARATE compiles each file on its own, for programs whose files share
#                 file-local names.
# One GoogleTest executable, its tests registered with CTest one by one.
include(GoogleTest)
function(mavrel_add_test name)
  cmake_parse_arguments(ARG "SERIAL;SEPARATE" "TIMEOUT;WRAPPER" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # The page library as the build writes it (js/CMakeLists.txt), version filled in.
  target_compile_definitions(${name} PRIVATE MAVREL_PAGE_LIBRARY_DIR="${MAVREL_PAGE_LIBRARY_DIR}")
  # Test code is built for compile time, half of the build's: unoptimised, and a program's files
  # as one translation unit, which parses GoogleTest and JSON once (where a fixture in an
  # anonymous namespace looks to GCC like one in a header). The product's libraries keep the
  # build type's flags.
  target_compile_options(${name} PRIVATE -O0 -Wno-subobject-linkage)
  if(NOT ARG_SEPARATE)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  if(ARG_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${ARG_WRAPPER})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                       RUN_SERIAL ${serial} DISCOVERY_TIMEOUT 60)
endfunction()

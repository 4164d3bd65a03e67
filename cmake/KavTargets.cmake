# Helpers that give every target of ours the same warnings and layout.

set(KAV_WARNINGS -Wall -Wextra -Werror)

# kav_library(<name> SOURCES ... [DEPS ...])
# A static library whose include root is src/, so headers are included as "base/error.h".
function(kav_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${KAV_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# kav_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [RUN_ALONE <Suite.Case> ...])
# A GoogleTest binary whose cases ctest discovers when it runs (so the build never executes tests).
# The cases named in RUN_ALONE run with no other test beside them (ctest's RUN_SERIAL): those whose
# claim is a bound on what the whole process holds, which what runs beside it would move.
function(kav_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;RUN_ALONE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${KAV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Labels only when given: an empty value would swallow the property name after it.
  set(label_properties "")
  if(ARG_LABELS)
    set(label_properties PROPERTIES LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    ${label_properties})
  # ThreadSanitizer's lock-order checker tracks at most 64 mutexes held by one thread and aborts
  # beyond that; the store's background writers hold one stripe lock per key of a batch (hundreds,
  # always taken in ascending order), so that checker is off; race detection stays on.
  # The environment is set by a ctest include file of its own, read after the discovered tests:
  # gtest_discover_tests splits property values at ";", so a list such as ENVIRONMENT cannot pass
  # through it whole.
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${env_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"KAV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KAV_BINARY_DIR=${PROJECT_BINARY_DIR};TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp detect_deadlocks=0\")\n"
    "endif()\n")
  foreach(alone IN LISTS ARG_RUN_ALONE)
    file(APPEND ${env_file}
      "list(FIND ${name}_TESTS \"${alone}\" at)\n"
      "if(at GREATER -1)\n"
      "  set_tests_properties(\"${alone}\" PROPERTIES RUN_SERIAL TRUE)\n"
      "else()\n"
      "  message(WARNING \"${name} has no test ${alone} to run alone\")\n"
      "endif()\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()

# kav_subsystem(<lib> [DEPS ...] [TEST_DEPS ...] [TEST_LABELS ...] [TEST_RUN_ALONE ...])
# One folder, one library: every .cc below this folder except *_test.cc goes into <lib>, and every
# *_test.cc into the test binary <lib>_test; subfolders with a CMakeLists.txt of their own are left to
# it. Files are found by glob so that adding one needs no edit here; CMake re-globs on each build.
function(kav_subsystem lib)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS;TEST_RUN_ALONE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  # A subfolder with a CMakeLists.txt of its own is a library of its own (a layer below this one).
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(sources "")
  set(tests "")
  foreach(src IN LISTS all_sources)
    set(in_own_library FALSE)
    foreach(list_file IN LISTS own_lists)
      get_filename_component(own_dir ${list_file} DIRECTORY)
      string(FIND "${src}" "${own_dir}/" at)
      if(at EQUAL 0)
        set(in_own_library TRUE)
      endif()
    endforeach()
    if(in_own_library)
      continue()
    endif()
    if(src MATCHES "_test\\.cc$")
      list(APPEND tests ${src})
    elseif(NOT src MATCHES "_bench\\.cc$")
      list(APPEND sources ${src})
    endif()
  endforeach()
  if(sources)
    kav_library(${lib} SOURCES ${sources} DEPS ${ARG_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    kav_test(${lib}_test SOURCES ${tests} DEPS ${lib} kav_test_support ${ARG_TEST_DEPS}
             LABELS ${ARG_TEST_LABELS} RUN_ALONE ${ARG_TEST_RUN_ALONE})
  endif()
endfunction()

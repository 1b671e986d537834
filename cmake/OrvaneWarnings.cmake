# Warnings for the project's own code; third-party headers come in as SYSTEM includes.
add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough)

# orvane_target(<target>): project defaults for a target of ours.
function(orvane_target target)
  target_link_libraries(${target} PRIVATE orvane_warnings)
endfunction()

# orvane_test(<name> SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(orvane_test name)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  orvane_target(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    ORVANE_FACES_DIR="${ORVANE_FACES_DIR}"
    ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Tests see no face-embedding model unless they point ORVANE_MODEL_DIR at it themselves: with
  # the model installed a blank `method` means face embeddings, and the tests of the other
  # methods are written for the defaults without it.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "ORVANE_TEST=1"
    ENVIRONMENT_MODIFICATION "ORVANE_MODEL_DIR=set:${PROJECT_BINARY_DIR}/share/orvane/no-model"
    LABELS ${name})
endfunction()

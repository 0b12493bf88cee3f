# halvistra_library(<target> LINKS <deps...>)
# One library per folder: every .cpp/.c of the folder (not of its subfolders, which
# have targets of their own) goes into it. A folder without sources yet is an
# interface target, so the targets that link it still configure.
function(halvistra_library target)
  cmake_parse_arguments(ARG "" "" "LINKS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${HALVISTRA_INCLUDE_DIRS})
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${HALVISTRA_INCLUDE_DIRS})
    target_link_libraries(${target} INTERFACE ${ARG_LINKS})
  endif()
endfunction()

# How long one GoogleTest case may run before ctest fails it, so that a case that hangs (a lock
# never given back, a future that never comes) fails on its own instead of running to the CI limit.
set(HALVISTRA_TEST_TIMEOUT 180 CACHE STRING "Time bound of each GoogleTest case under ctest, in seconds")

# halvistra_test(<folder> LINKS <deps...>)
# One GoogleTest executable per test folder, registered case by case with ctest, each case with
# the time bound above.
function(halvistra_test name)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(test_${name} PRIVATE
    HALVISTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    HALVISTRA_NMOS_SCHEMAS_DIR="${HALVISTRA_NMOS_SCHEMAS_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${HALVISTRA_TEST_TIMEOUT} ENVIRONMENT "HALVISTRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

set(HALVISTRA_INCLUDE_DIRS
    ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/platform
    ${CMAKE_BINARY_DIR}/generated)

# The official NMOS API definitions and JSON schemas that what we serve is checked against.
if(NOT HALVISTRA_NMOS_SCHEMAS_DIR)
  set(HALVISTRA_NMOS_SCHEMAS_DIR ${PROJECT_SOURCE_DIR}/tests/schemas)
endif()

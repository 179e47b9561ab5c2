include(GoogleTest)
# zi_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest program; each of its tests becomes one CTest test, found when
# the tests run (not at build time), labelled so that a sanitizer build can pick.
function(zi_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300
    ENVIRONMENT "ZI_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZI_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

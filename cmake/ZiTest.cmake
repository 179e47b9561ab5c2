include(GoogleTest)
# zi_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest program; each of its tests becomes one CTest test, found when
# the tests run (not at build time), labelled so that a sanitizer build can pick.
function(zi_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # gtest_discover_tests splits the PROPERTIES values several times before
  # they reach set_tests_properties: a ";" inside a value needs eight
  # backslashes to survive, and an empty LABELS would swallow the next name.
  set(sep "\\\\\\\\\\\\\\\\;")
  set(props TIMEOUT 300 ENVIRONMENT "ZI_SOURCE_DIR=${CMAKE_SOURCE_DIR}${sep}ZI_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    string(REPLACE ";" "${sep}" labels "${T_LABELS}")
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

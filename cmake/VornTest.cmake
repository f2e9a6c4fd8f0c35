# vorn_test(NAME SOURCES ... LIBS ... [TIMEOUT seconds]): a GoogleTest program
# whose tests ctest discovers, each with the timeout if one is given. Modules
# register their own tests with it.
if(VORN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(Threads REQUIRED)
  include(GoogleTest)
endif()

function(vorn_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vorn_warnings GTest::gtest GTest::gtest_main Threads::Threads)
  set(properties)
  if(T_TIMEOUT)
    set(properties PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${properties})
endfunction()

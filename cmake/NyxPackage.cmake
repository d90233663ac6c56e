# nyx_package(<name> [DEPS libs...] [TEST_DEPS libs...] [TESTING_DEPS libs...] [LABELS labels...])
#
# One package directory = one static library `nyx_<name>` made of every *.cpp in the directory
# except *_test.cpp, plus one GoogleTest executable `<name>_test` made of the *_test.cpp files.
# Code that only tests use (in-memory stand-ins, test fixtures, fuzz drivers) goes into the
# directory's testing/ subdirectory: its *.cpp (headers alone are fine too) make the library
# `nyx_<name>_testing` on top of `nyx_<name>` and TESTING_DEPS, which the package's tests link
# and which other packages' tests and fuzz targets may link; no product may. The glob for
# `nyx_<name>` takes the directory's own files only, so nothing under testing/ reaches it.
# Tests are registered in CTest as `<name>.<Suite>.<Case>`, so `ctest -R '^config\.'` selects a
# package. LABELS are put on every test of the package (for example `concurrency`); suites named
# Netns* (real networks in namespaces) also get `netns`.
function(nyx_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;TESTING_DEPS;LABELS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_srcs ${_all})
  list(FILTER _srcs EXCLUDE REGEX "_test\\.cpp$")
  set(_tests ${_all})
  list(FILTER _tests INCLUDE REGEX "_test\\.cpp$")
  if(WIN32)
    # Tests in network namespaces (*_netns_test.cpp) need Linux.
    list(FILTER _tests EXCLUDE REGEX "_netns_test\\.cpp$")
  endif()

  if(_srcs)
    add_library(nyx_${name} STATIC ${_srcs})
    target_include_directories(nyx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(nyx_${name} PUBLIC ${P_DEPS})
  else()
    add_library(nyx_${name} INTERFACE)
    target_include_directories(nyx_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(nyx_${name} INTERFACE ${P_DEPS})
  endif()

  set(_testing_lib)
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/testing)
    set(_testing_lib nyx_${name}_testing)
    file(GLOB _testing_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
    list(FILTER _testing_srcs EXCLUDE REGEX "_test\\.cpp$")
    if(_testing_srcs)
      add_library(${_testing_lib} STATIC ${_testing_srcs})
      target_link_libraries(${_testing_lib} PUBLIC nyx_${name} ${P_TESTING_DEPS})
    else()
      add_library(${_testing_lib} INTERFACE)
      target_link_libraries(${_testing_lib} INTERFACE nyx_${name} ${P_TESTING_DEPS})
    endif()
  endif()

  if(NYX_BUILD_TESTS AND _tests)
    add_executable(${name}_test ${_tests})
    target_link_libraries(${name}_test PRIVATE nyx_${name} ${_testing_lib} ${P_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 30)
    # Labels are set once the tests are known (discovery leaves their names in
    # <name>_test_TESTS): gtest_discover_tests cannot pass a list of labels. Suites named Netns*
    # build real networks in namespaces and get the label `netns` besides the package's.
    set(_labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_test_labels.cmake)
    file(WRITE ${_labels_file} "foreach(_t IN LISTS ${name}_test_TESTS)
  set(_l \"${P_LABELS}\")
  if(_t MATCHES \"\\\\.Netns\")
    list(APPEND _l netns)
  endif()
  if(_l)
    set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"\${_l}\")
  endif()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels_file})
    if("concurrency" IN_LIST P_LABELS)
      set_property(GLOBAL APPEND PROPERTY NYX_CONCURRENCY_TESTS ${name}_test)
    endif()
  endif()
endfunction()

# fl_add_test(<name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>] [TIMEOUT <s>])
# Builds one GoogleTest binary and registers its cases with CTest.
function(fl_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # Tests that read files of the repository find them from here (__FILE__
  # may be relative under a compiler cache).
  target_compile_definitions(${name} PRIVATE FL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# fl_add_library(<name> <sources...>): a static library of the project with
# src/ as its public include root.
function(fl_add_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

# fl_glob_library(<name> <deps...>): a library made of every .cc file under
# the current source directory (recursively), so adding a file needs no
# CMake edit. Files named main.cc are left out.
function(fl_glob_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  if(srcs)
    fl_add_library(${name} ${srcs})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  endif()
  if(ARGN)
    if(srcs)
      target_link_libraries(${name} PUBLIC ${ARGN})
    else()
      target_link_libraries(${name} INTERFACE ${ARGN})
    endif()
  endif()
endfunction()

# fl_glob_tests(): one test binary per *_test.cc under the current source
# directory, linked with the library of its module (tests/<module>/...).
function(fl_glob_tests)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB_RECURSE support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_testutil.cc)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    get_filename_component(dir ${t} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${dir})
    string(REPLACE "/" "_" prefix "${rel}")
    # A test links the library of the module it tests (and what that pulls
    # in), so a module under construction does not hold up the others.
    string(REGEX REPLACE "/.*" "" top "${rel}")
    if(TARGET fl_${top})
      set(lib fl_${top})
    else()
      set(lib fl_all)
    endif()
    # Tests may run small in-process HTTP peers (cpp-httplib).
    fl_add_test(${prefix}_${base} SOURCES ${t} ${support} LIBS ${lib} ${FL_TEST_HTTPLIB})
  endforeach()
endfunction()

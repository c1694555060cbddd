# Helpers shared by the folders of the tree.

# Adds every direct sub-folder of DIR that holds a CMakeLists.txt.
function(syss_add_subdirs dir)
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# Same, recursively: folders whose CMakeLists.txt adds tests of their own.
function(syss_add_subdirs_recursive dir)
  file(GLOB_RECURSE lists ${dir}/CMakeLists.txt)
  list(SORT lists)
  foreach(file IN LISTS lists)
    get_filename_component(sub ${file} DIRECTORY)
    if(NOT sub STREQUAL dir)
      add_subdirectory(${sub})
    endif()
  endforeach()
endfunction()

# syss_add_test(NAME SOURCES a.cpp b.cpp [LIBS x y] [TIMEOUT s] [DEPENDS target...])
# A GoogleTest program linked with the library and the test support code
# (its main() also serves child processes, see tests/support/child.h).
# It runs under Wine as one ctest test.
function(syss_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE syss_testsupport ${T_LIBS})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# Sanitizers apply to everything in the tree so that libraries and tests agree.
if(ORVEL_SANITIZE)
  string(REPLACE "," ";" _san_list "${ORVEL_SANITIZE}")
  foreach(_san IN LISTS _san_list)
    add_compile_options(-fsanitize=${_san})
    add_link_options(-fsanitize=${_san})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()

include(GoogleTest)

# orvel_test(<name> SOURCES ... LIBS ...): one test program per library folder,
# each test case its own CTest entry so that process-wide state never leaks
# between cases.
function(orvel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvel_testing GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# orvel_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target, built only with clang.
function(orvel_fuzz name)
  if(NOT ORVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets ${name})
  # Seeds live beside the target's sources, in fuzz/seeds/<name>/.
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/${name}.seeds "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds/${name}\n")
endfunction()

if(ORVEL_FUZZ)
  add_custom_target(fuzz_targets)
endif()

if(ORVEL_FUZZ)
  # Coverage instrumentation for everything the fuzz targets link.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# orvel_library(<name> [LIBS ...]): the static library of one folder, made of
# every .cpp file directly in it.
function(orvel_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    # A folder whose first sources are still to come.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${L_LIBS} Threads::Threads)
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_link_libraries(${name} PUBLIC ${L_LIBS} Threads::Threads)
endfunction()

# orvel_folder_tests(<prefix> LIBS ...): one test program per file of the
# folder's test/ directory, named <prefix>_<file>: a file builds and runs on its
# own, and process-wide state of one story never reaches another.
function(orvel_folder_tests prefix)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*_test.cpp)
  file(GLOB _helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test/*_util.cpp)
  set(_util_lib)
  if(_helpers)
    # The folder's shared test helpers, compiled once for all its programs.
    set(_util_lib ${prefix}_test_util)
    add_library(${_util_lib} STATIC ${_helpers})
    target_link_libraries(${_util_lib} PUBLIC ${T_LIBS} orvel_testing GTest::gtest GTest::gmock Threads::Threads)
  endif()
  foreach(_src IN LISTS _srcs)
    get_filename_component(_name ${_src} NAME_WE)
    orvel_test(${prefix}_${_name} SOURCES ${_src} LIBS ${_util_lib} ${T_LIBS})
  endforeach()
endfunction()

# orvel_install_at_start(<library> <symbol>): the library installs procedures
# into libraries below it (cmake/layers.txt) from a static initializer in the
# file that defines the extern "C" <symbol>. Every program that links the
# library keeps that file, so the installation runs before main.
function(orvel_install_at_start lib symbol)
  target_link_options(${lib} INTERFACE "LINKER:--undefined=${symbol}")
endfunction()

# orvel_write_target_graph(<file>): one line per target of the project,
# "<target> <type> <folder> <role> <linked project targets...>", where role is
# "test" when every source lies in a test/ or fuzz/ folder, else "lib".
# scripts/check_layers.sh holds the links to cmake/layers.txt.
function(orvel_write_target_graph file)
  set(_dirs ${PROJECT_SOURCE_DIR})
  set(_targets)
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_here DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(_subs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _targets ${_here})
    list(APPEND _dirs ${_subs})
  endwhile()
  set(_lines "")
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(_src_dir ${_t} SOURCE_DIR)
    file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${_src_dir})
    if(_folder STREQUAL "")
      set(_folder ".")
    endif()
    set(_role lib)
    get_target_property(_sources ${_t} SOURCES)
    if(_sources)
      set(_role test)
      foreach(_s IN LISTS _sources)
        if(IS_ABSOLUTE "${_s}")
          file(RELATIVE_PATH _s ${_src_dir} ${_s})
        endif()
        if(NOT _s MATCHES "(^|/)(test|fuzz)/")
          set(_role lib)
        endif()
      endforeach()
    endif()
    set(_deps)
    foreach(_prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(_libs ${_t} ${_prop})
      if(_libs)
        foreach(_l IN LISTS _libs)
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _l "${_l}")
          if(TARGET ${_l} AND _l IN_LIST _targets)
            list(APPEND _deps ${_l})
          endif()
        endforeach()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _deps)
    list(JOIN _deps " " _deps)
    string(APPEND _lines "${_t} ${_type} ${_folder} ${_role} ${_deps}\n")
  endforeach()
  file(WRITE ${file} "${_lines}")
endfunction()

# Sanitizers apply to everything in the tree so that libraries and tests agree.
if(ORVEL_SANITIZE)
  string(REPLACE "," ";" _san_list "${ORVEL_SANITIZE}")
  foreach(_san IN LISTS _san_list)
    add_compile_options(-fsanitize=${_san})
    add_link_options(-fsanitize=${_san})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # A position-dependent program needs no relocation at start, where a
  # position-independent one applies hundreds of thousands (the sanitizers'
  # tables); the test configurations ship nothing. Their libraries are shared
  # (below), so position-independent.
  add_compile_options($<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>>:-fno-pie>)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# The sanitized test configurations link their libraries shared: each of the
# hundreds of test programs then links only its own code instead of copying
# every library it uses. The release build stays static.
if(ORVEL_SANITIZE)
  set(ORVEL_LIBRARY_TYPE SHARED)
else()
  set(ORVEL_LIBRARY_TYPE STATIC)
endif()

include(GoogleTest)
# ORVEL_THREADED_TESTS: the test files whose programs start threads.
include(${CMAKE_CURRENT_LIST_DIR}/threaded_tests.cmake)

# ORVEL_PER_CASE_TESTS: the test files whose cases each need a fresh process.
include(${CMAKE_CURRENT_LIST_DIR}/per_case_tests.cmake)

# ORVEL_SPLIT_TESTS: the long ones, whose cases run one by one all the same.
include(${CMAKE_CURRENT_LIST_DIR}/split_tests.cmake)

# ORVEL_LONG_TESTS: the longest, which start first.
include(${CMAKE_CURRENT_LIST_DIR}/long_tests.cmake)

# orvel_check_test_lists(): after every folder, fails the configuration on
# names in ORVEL_THREADED_TESTS, ORVEL_PER_CASE_TESTS, ORVEL_SPLIT_TESTS or
# ORVEL_LONG_TESTS that no test file has: a file renamed would lose its kind
# without a word.
function(orvel_check_test_lists)
  if(NOT ORVEL_TESTS)
    return()
  endif()
  get_property(_files GLOBAL PROPERTY ORVEL_TEST_FILES)
  foreach(_list threaded per_case split long)
    string(TOUPPER ${_list} _var)
    foreach(_file IN LISTS ORVEL_${_var}_TESTS)
      if(NOT _file IN_LIST _files)
        message(SEND_ERROR "cmake/${_list}_tests.cmake names ${_file}, which is no test file")
      endif()
    endforeach()
  endforeach()
endfunction()

# orvel_check_no_target_guards(): fails the configuration on a condition
# that asks whether a target exists (if or elseif with TARGET) in a folder's
# CMakeLists.txt of the tree or a file it includes, however it is spelt.
# Around a setting for a test program, such a guard drops the setting
# without a word once the program's name changes (its files grouped
# otherwise, a file renamed): the setting names its file through
# orvel_test_program_of instead, which fails on a name that is no test file.
# The functions here, which make the targets, may ask: the lists of cmake/
# are not read.
function(orvel_check_no_target_guards)
  set(_dirs ${PROJECT_SOURCE_DIR})
  set(_read)
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subs})
    set(_lists ${_dir}/CMakeLists.txt)
    while(_lists)
      list(POP_FRONT _lists _list)
      if(_list IN_LIST _read)
        continue()
      endif()
      list(APPEND _read ${_list})
      file(RELATIVE_PATH _name ${PROJECT_SOURCE_DIR} ${_list})
      _orvel_read_list(${_list} ${_name} _includes)
      foreach(_include IN LISTS _includes)
        _orvel_included_list(${_dir} ${_list} "${_include}" _path)
        list(APPEND _lists ${_path})
      endforeach()
    endwhile()
  endwhile()
endfunction()

# _orvel_read_list(<file> <name> <includes var>): reads a list as CMake
# does: a command's name in any case, its arguments over any lines, comments
# (# and bracket ones) left out, quoted and bracket arguments each one
# argument whatever they hold, and TARGET a keyword only unquoted. Fails the
# configuration on each guard, named "<name>:<line>" and shown with its
# arguments joined by single blanks; gives the first argument of each
# include(), as "<kind>:<text>" (kind u, q or b: unquoted, quoted, bracket).
# A list without the words TARGET and include has neither.
function(_orvel_read_list file name includes_var)
  set(${includes_var} "" PARENT_SCOPE)
  file(READ ${file} _all)
  string(TOLOWER "${_all}" _lower)
  string(FIND "${_all}" "TARGET" _target_at)
  string(FIND "${_lower}" "include" _include_at)
  if(_target_at LESS 0 AND _include_at LESS 0)
    return()
  endif()
  # A token goes into a variable through string(CONCAT): set() takes a value
  # CACHE or PARENT_SCOPE, even quoted, for its keyword.
  set(_includes)
  string(CONCAT _rest "${_all}")
  set(_at 0)     # where _rest starts in the file
  set(_name "")  # the command whose arguments come, or the word that may start one
  set(_depth 0)  # parentheses open in its arguments
  # Blanks, then a token: the start of a bracket argument or comment, a
  # comment, a quoted argument, a parenthesis, an unquoted argument, or a
  # quote that no quote ends (CMake fails on it).
  set(_next "^([ \t\r\n]*)(#?\\[=*\\[|#[^\n]*|\"([^\"\\\\]|\\\\.)*\"|[()]|([^ \t\r\n()#\"\\\\]|\\\\.)+|.)")
  while(_rest MATCHES "${_next}")
    string(LENGTH "${CMAKE_MATCH_0}" _length)
    string(LENGTH "${CMAKE_MATCH_1}" _blanks)
    string(FIND "${CMAKE_MATCH_1}" "\n" _new_line)
    string(CONCAT _token "${CMAKE_MATCH_2}")
    string(CONCAT _text "${_token}")
    math(EXPR _start "${_at} + ${_blanks}")
    set(_kind u)
    string(SUBSTRING "${_token}" 0 1 _first_char)
    if(_token MATCHES "^(#?)\\[(=*)\\[$")
      # A bracket argument, or comment, ends at the first "]" with as many
      # "=" and a "]".
      set(_comment "${CMAKE_MATCH_1}")
      set(_close "]${CMAKE_MATCH_2}]")
      string(LENGTH "${CMAKE_MATCH_0}" _open)
      math(EXPR _open_end "${_blanks} + ${_open}")
      string(SUBSTRING "${_rest}" ${_open_end} -1 _text)
      string(FIND "${_text}" "${_close}" _end)
      if(_end GREATER_EQUAL 0)
        string(SUBSTRING "${_text}" 0 ${_end} _text)
        string(LENGTH "${_close}" _close)
        math(EXPR _end "${_end} + ${_close}")
      else()
        string(LENGTH "${_text}" _end)
      endif()
      math(EXPR _length "${_open_end} + ${_end}")
      math(EXPR _end "${_open} + ${_end}")
      string(SUBSTRING "${_rest}" ${_blanks} ${_end} _token)
      set(_kind b)
      if(_comment)
        set(_kind "")
      endif()
    elseif(_first_char STREQUAL "#")
      set(_kind "")
    elseif(_first_char STREQUAL "\"")
      set(_kind q)
      string(REGEX REPLACE "^\"(.*)\"$" "\\1" _text "${_token}")
    elseif(_token STREQUAL "(" OR _token STREQUAL ")")
      set(_kind "${_token}")
    endif()
    string(SUBSTRING "${_rest}" ${_length} -1 _rest)
    math(EXPR _at "${_at} + ${_length}")
    if(_new_line GREATER_EQUAL 0 AND _depth EQUAL 0)
      set(_name "")
    endif()

    if(_depth EQUAL 0)
      # Between commands: a word, then an opening parenthesis.
      if(_kind STREQUAL "(" AND _name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
        set(_depth 1)
        string(CONCAT _command "${_name}(")
        string(TOLOWER "${_name}" _called)
        set(_target FALSE)
        set(_first "")
      elseif(_kind STREQUAL u)
        string(CONCAT _name "${_token}")
        set(_name_at ${_start})
      else()
        set(_name "")
      endif()
    elseif(NOT _kind STREQUAL "")
      if(_kind STREQUAL "(")
        math(EXPR _depth "${_depth} + 1")
      elseif(_kind STREQUAL ")")
        math(EXPR _depth "${_depth} - 1")
      elseif(_first STREQUAL "")
        string(CONCAT _first "${_kind}:${_text}")
      endif()
      if(_kind STREQUAL u AND _token STREQUAL "TARGET")
        set(_target TRUE)
      endif()
      if(_command MATCHES "\\($" OR _kind STREQUAL ")")
        string(APPEND _command "${_token}")
      else()
        string(APPEND _command " ${_token}")
      endif()
      if(_depth EQUAL 0)
        if(_target AND _called MATCHES "^(else)?if$")
          # Its line: one more than the line ends before it.
          string(SUBSTRING "${_all}" 0 ${_name_at} _before)
          string(REGEX MATCHALL "\n" _ends "${_before}")
          list(LENGTH _ends _line)
          math(EXPR _line "${_line} + 1")
          message(SEND_ERROR "${name}:${_line}: \"${_command}\": name a test program's file through "
                             "orvel_test_program_of instead")
        elseif(_called STREQUAL "include" AND NOT _first STREQUAL "")
          list(APPEND _includes "${_first}")
        endif()
        set(_name "")
      endif()
    endif()
  endwhile()
  set(${includes_var} "${_includes}" PARENT_SCOPE)
endfunction()

# _orvel_included_list(<dir> <list> <argument> <var>): the file that
# include(<argument>) in <list>, read for the folder <dir>, reads, found as
# CMake finds it: the variables in the argument have the folder's values
# (CMAKE_CURRENT_LIST_DIR and CMAKE_CURRENT_LIST_FILE <list>'s); a relative
# name is first a module, <name>.cmake in CMAKE_MODULE_PATH or among
# CMake's own, else a path from the folder. Empty for a file that is not
# there (OPTIONAL), one of CMake's own modules, one outside the project, and
# one of cmake/ (the functions' own).
function(_orvel_included_list dir list argument var)
  set(${var} "" PARENT_SCOPE)
  string(REGEX REPLACE "^(.):(.*)$" "\\1" _kind "${argument}")
  string(REGEX REPLACE "^(.):(.*)$" "\\2" _path "${argument}")
  if(NOT _kind STREQUAL b)
    set(_expanded 0)
    while(_path MATCHES "\\\${([A-Za-z0-9_./+-]+)}" AND _expanded LESS 32)
      string(CONCAT _variable "${CMAKE_MATCH_1}")
      if(_variable STREQUAL "CMAKE_CURRENT_LIST_DIR")
        get_filename_component(_value ${list} DIRECTORY)
      elseif(_variable STREQUAL "CMAKE_CURRENT_LIST_FILE")
        set(_value ${list})
      else()
        get_directory_property(_value DIRECTORY ${dir} DEFINITION ${_variable})
      endif()
      string(REPLACE "\${${_variable}}" "${_value}" _path "${_path}")
      math(EXPR _expanded "${_expanded} + 1")
    endwhile()
  endif()
  if(NOT IS_ABSOLUTE "${_path}")
    get_directory_property(_modules DIRECTORY ${dir} DEFINITION CMAKE_MODULE_PATH)
    foreach(_module_dir IN LISTS _modules)
      if(EXISTS "${_module_dir}/${_path}.cmake")
        set(_path "${_module_dir}/${_path}.cmake")
        break()
      endif()
    endforeach()
  endif()
  if(NOT IS_ABSOLUTE "${_path}" AND EXISTS "${CMAKE_ROOT}/Modules/${_path}.cmake")
    return()
  endif()
  get_filename_component(_path "${_path}" ABSOLUTE BASE_DIR ${dir})
  get_filename_component(_in "${_path}" DIRECTORY)
  string(FIND "${_path}" "${PROJECT_SOURCE_DIR}/" _in_source)
  string(FIND "${_path}" "${PROJECT_BINARY_DIR}/" _in_binary)
  if(NOT EXISTS "${_path}" OR IS_DIRECTORY "${_path}" OR _in STREQUAL CMAKE_CURRENT_FUNCTION_LIST_DIR
     OR NOT (_in_source EQUAL 0 OR _in_binary EQUAL 0))
    return()
  endif()
  set(${var} "${_path}" PARENT_SCOPE)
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
  # Seeds live beside the target's first source, in seeds/<name>/.
  list(GET F_SOURCES 0 _first)
  get_filename_component(_first ${_first} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  get_filename_component(_src_dir ${_first} DIRECTORY)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz/${name}.seeds "${_src_dir}/seeds/${name}\n")
endfunction()

if(ORVEL_FUZZ)
  add_custom_target(fuzz_targets)
endif()

if(ORVEL_FUZZ)
  # Coverage instrumentation for everything the fuzz targets link.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# The test programs share the fuzz build but no fuzz target runs their code:
# they are compiled without the coverage instrumentation.
function(orvel_no_fuzz_coverage target)
  if(ORVEL_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# orvel_test_pch(): GoogleTest's headers, precompiled once for every test
# source: parsing them took about a third of a test file's compile.
function(orvel_test_pch)
  if(NOT ORVEL_TESTS)
    return()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/orvel_test_pch.cpp CONTENT "")
  add_library(orvel_test_pch STATIC ${PROJECT_BINARY_DIR}/orvel_test_pch.cpp)
  target_link_libraries(orvel_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(orvel_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  orvel_no_fuzz_coverage(orvel_test_pch)
  orvel_test_warnings(orvel_test_pch)
  orvel_test_unoptimised(orvel_test_pch)
endfunction()

# orvel_test_warnings(<target>): test code, which gcc 12 compiles over the
# precompiled header and so without cmake/gcc12_libstdcxx.h: the warnings
# that header silences inside libstdc++ are off for the whole file instead.
function(orvel_test_warnings target)
  set_target_properties(${target} PROPERTIES ORVEL_TEST_CODE ON)
  if(ORVEL_GCC12_STL_WARNINGS)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread
                           -Wno-array-bounds)
  endif()
endfunction()

# orvel_test_code(<target>): a test program or test helper library: compiled
# without the fuzz coverage and over the tests' precompiled header.
function(orvel_test_code target)
  orvel_no_fuzz_coverage(${target})
  target_precompile_headers(${target} REUSE_FROM orvel_test_pch)
  orvel_test_warnings(${target})
  orvel_test_unoptimised(${target})
endfunction()

# orvel_optimised_when_sanitized(<target>...): libraries in whose loops the
# heaviest tests spend their time (the record engine and its in-memory files
# under the power-cut, sync-failure and differential runs; the socket sets that
# every server loop sorts; the remote client's reply parser) are compiled with -O1 in the sanitized
# configurations. Unoptimised, their standard-library calls and the sanitizers'
# checks took three quarters of those tests' time; -O1 keeps every check the
# sanitizers make.
function(orvel_optimised_when_sanitized)
  if(ORVEL_SANITIZE)
    foreach(_target IN LISTS ARGN)
      target_compile_options(${_target} PRIVATE -O1)
    endforeach()
  endif()
endfunction()

# orvel_test_unoptimised(<target>): the optimised configurations test the
# libraries as they ship, but their test code itself is compiled without
# optimisation or debug information, in about three fifths of the time; a
# failed expectation names its file and line without them.
function(orvel_test_unoptimised target)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O0 -g0)
  endif()
endfunction()

# orvel_library(<name> [STATIC] [PARTS ...] [LIBS ...]): the library of one
# folder, made of every .cpp file directly in it, or in each of its PARTS
# (subfolders that split one library by concern): static, or shared in the
# sanitized configurations unless STATIC is given.
function(orvel_library name)
  cmake_parse_arguments(L "STATIC" "" "PARTS;LIBS" ${ARGN})
  orvel_part_dirs(_dirs ${L_PARTS})
  list(TRANSFORM _dirs APPEND /*.cpp)
  file(GLOB _srcs CONFIGURE_DEPENDS ${_dirs})
  if(NOT _srcs)
    # A folder whose first sources are still to come.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${L_LIBS} Threads::Threads)
    return()
  endif()
  set(_type ${ORVEL_LIBRARY_TYPE})
  if(L_STATIC)
    set(_type STATIC)
  endif()
  add_library(${name} ${_type} ${_srcs})
  target_link_libraries(${name} PUBLIC ${L_LIBS} Threads::Threads)
  # testing/ holds the test programs' main beside the doubles that benchmarks
  # link too: its files stay apart.
  if(ORVEL_UNITY GREATER 0 AND NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "/testing(/|$)")
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORVEL_UNITY})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # gcc takes a source included into a unit for a header, and so warns of
      # a type defined in it whose fields use the source's anonymous namespace.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# orvel_testing_library(<name> LIBS ...): the test machinery of a folder,
# every .cpp file of its testing/ directory: the setters through which tests
# replace a part of the library, into slots the library leaves empty. Tests,
# fuzz targets and benchmarks link it; no program does
# (scripts/check_no_test_hooks.sh checks the programs).
function(orvel_testing_library name)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()

# orvel_part_dirs(<var> [parts...]): the folder's own directory, or the
# directories of its parts.
function(orvel_part_dirs var)
  if(ARGN)
    list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE _dirs)
  else()
    set(_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(${var} ${_dirs} PARENT_SCOPE)
endfunction()

# orvel_folder_tests(<prefix> [ONE_PER_FILE] [PARTS ...] [APART file...] LIBS ...
#                    [HELPER_LIBS ...]):
# the tests of the folder's test/ directory (or of each part's). Its files of one kind
# make one program, compiled ORVEL_TEST_UNITY files to a unit: compiling them
# together shares the headers and the templates they instantiate, and one
# link serves them all. The kinds: a file named in ORVEL_PER_CASE_TESTS, in
# ORVEL_SPLIT_TESTS, or neither; each threaded (ORVEL_THREADED_TESTS) or not.
# A file of the last kind keeps a CTest entry of its own, named
# <prefix>_<file>, that runs only its cases (ORVEL_TEST_FILE, read by the test
# main), so that process-wide state of one file never reaches another; the
# other kinds get an entry per case. A file named after APART, or one that
# sets up the whole process (a global test environment, or a C function such
# as the sanitizers' options or a libc call it stands in for, which every run
# of a shared program would get), keeps a program of its own, named
# <prefix>_<file>; with ONE_PER_FILE every file does. orvel_test_program_of
# names the program of a file. The helpers (*_util.cpp) of every part make one
# library, which links HELPER_LIBS too.
function(orvel_folder_tests prefix)
  cmake_parse_arguments(T "ONE_PER_FILE" "" "PARTS;LIBS;APART;HELPER_LIBS" ${ARGN})
  if(NOT ORVEL_TESTS)
    return()
  endif()
  orvel_part_dirs(_dirs ${T_PARTS})
  list(TRANSFORM _dirs APPEND /test/*_test.cpp OUTPUT_VARIABLE _test_globs)
  list(TRANSFORM _dirs APPEND /test/*_util.cpp OUTPUT_VARIABLE _util_globs)
  file(GLOB _srcs CONFIGURE_DEPENDS ${_test_globs})
  file(GLOB _helpers CONFIGURE_DEPENDS ${_util_globs})
  set(_names ${_srcs})
  list(TRANSFORM _names REPLACE "^.*/([^/]*)\\.cpp$" "\\1")
  foreach(_name IN LISTS T_APART)
    if(NOT _name IN_LIST _names)
      message(FATAL_ERROR "APART names ${_name}, which is no test file of ${CMAKE_CURRENT_SOURCE_DIR}: "
                          "give a file of its test/ folders without .cpp")
    endif()
  endforeach()
  # The helpers are built when a program of the folder is.
  set(_built 0)
  foreach(_src IN LISTS _srcs)
    get_filename_component(_file ${_src} NAME_WE)
    if(NOT ORVEL_TESTS STREQUAL "threads" OR _file IN_LIST ORVEL_THREADED_TESTS)
      set(_built 1)
    endif()
  endforeach()
  set(_util_lib)
  if(_helpers AND _built)
    # The folder's shared test helpers, compiled once for all its programs.
    set(_util_lib ${prefix}_test_util)
    add_library(${_util_lib} STATIC ${_helpers})
    target_link_libraries(${_util_lib} PUBLIC ${T_LIBS} ${T_HELPER_LIBS} orvel_testing GTest::gtest GTest::gmock
                          Threads::Threads)
    orvel_test_code(${_util_lib})
  endif()
  set(_kinds)
  foreach(_src IN LISTS _srcs)
    get_filename_component(_name ${_src} NAME_WE)
    orvel_test_kind(_kind ${_name})
    file(STRINGS ${_src} _whole_process REGEX "AddGlobalTestEnvironment|extern \"C\"")
    if(T_ONE_PER_FILE OR _name IN_LIST T_APART OR _whole_process)
      orvel_test_program(${prefix}_${_name} ${_kind} PREFIX ${prefix} SOURCES ${_src} LIBS ${_util_lib} ${T_LIBS})
    else()
      list(APPEND _kinds ${_kind})
      list(APPEND _srcs_${_kind} ${_src})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _kinds)
  foreach(_kind IN LISTS _kinds)
    orvel_test_program(${prefix}_${_kind}_tests ${_kind} PREFIX ${prefix} SOURCES ${_srcs_${_kind}}
                       LIBS ${_util_lib} ${T_LIBS})
  endforeach()
endfunction()

# orvel_test_kind(<var> <file>): the kind of a test file (its name without
# .cpp): each_case, split or files, after threads_ when it is threaded.
function(orvel_test_kind var file)
  if(file IN_LIST ORVEL_PER_CASE_TESTS)
    set(_kind each_case)
  elseif(file IN_LIST ORVEL_SPLIT_TESTS)
    set(_kind split)
  else()
    set(_kind files)
  endif()
  if(file IN_LIST ORVEL_THREADED_TESTS)
    set(_kind threads_${_kind})
  endif()
  set(${var} ${_kind} PARENT_SCOPE)
endfunction()

# orvel_test_program_of(<var> <file>): the program that holds the test file
# (its name without .cpp), when it is built in this configuration; else empty.
# The file's folder must be configured first. A setting for a test program
# names its file through this, not the program: a program's name changes
# with the way files are grouped, and a name that is no test file (misspelt,
# or left behind by a rename) stops the configuration instead of dropping the
# setting.
function(orvel_test_program_of var file)
  set(${var} "" PARENT_SCOPE)
  if(NOT ORVEL_TESTS)
    return()
  endif()
  get_property(_program GLOBAL PROPERTY ORVEL_TEST_PROGRAM_${file})
  if(NOT _program)
    message(FATAL_ERROR "\"${file}\" is no test file of the folders configured so far: give the name of a file of "
                        "a test/ folder without .cpp, after its folder's tests are set up")
  endif()
  if(TARGET ${_program})
    set(${var} ${_program} PARENT_SCOPE)
  endif()
endfunction()

# orvel_test_program(<name> <kind> PREFIX <prefix> SOURCES ... LIBS ...): one
# program of test files of one kind (see orvel_folder_tests), compiled
# ORVEL_TEST_UNITY to a unit. A file of the kinds each_case and split gets a
# CTest entry per case; any other an entry <prefix>_<file> that runs its cases.
# The entry <name>_cases_in_files fails when a case is written in none of the
# files. From here on orvel_test_program_of knows each file, also in a
# configuration that does not make the program.
# Nothing is made when ORVEL_TESTS is OFF, nor a program not labelled threads
# when it is "threads". The main (testing/test_main.cpp) runs each
# case of an each_case program alone when run whole, and fails a run of a
# program not labelled threads in which a case started a thread. Without the
# times of an earlier run, CTest starts the costliest first: those of
# ORVEL_LONG_TESTS.
function(orvel_test_program name kind)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS" ${ARGN})
  if(NOT ORVEL_TESTS)
    return()
  endif()
  set(_files)
  set(_long 0)
  foreach(_src IN LISTS T_SOURCES)
    get_filename_component(_file ${_src} NAME_WE)
    # Files are named by their name alone (ORVEL_TEST_FILE, cmake/*_tests.cmake).
    get_property(_other GLOBAL PROPERTY ORVEL_TEST_PROGRAM_${_file})
    if(_other)
      message(FATAL_ERROR "two test files are named ${_file}.cpp (of ${_other} and ${name}): rename one")
    endif()
    set_property(GLOBAL PROPERTY ORVEL_TEST_PROGRAM_${_file} ${name})
    list(APPEND _files ${_file})
    if(_file IN_LIST ORVEL_LONG_TESTS)
      set(_long 1)
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ORVEL_TEST_FILES ${_files})
  if(kind MATCHES "^threads_")
    set(_props LABELS threads)
  elseif(ORVEL_TESTS STREQUAL "threads")
    return()
  else()
    set(_props ENVIRONMENT ORVEL_TEST_NO_THREADS=1)
  endif()
  set(_sources ${T_SOURCES})
  if(kind MATCHES "each_case$")
    list(APPEND _sources ${PROJECT_SOURCE_DIR}/testing/per_case/each_case_alone.cpp)
  endif()
  add_executable(${name} ${_sources})
  # orvel_testing holds the main of every test program.
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvel_testing GTest::gtest GTest::gmock Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  orvel_test_code(${name})
  list(LENGTH T_SOURCES _count)
  if(ORVEL_TEST_UNITY GREATER 0 AND _count GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORVEL_TEST_UNITY})
    set_source_files_properties(${PROJECT_SOURCE_DIR}/testing/per_case/each_case_alone.cpp
                                TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  # Every case must be written in one of the program's test files: a case in
  # a header they include or in a helper source is compiled in, and no entry
  # (one per file, selected by TestInfo::file()) would run it. The main lists
  # the cases against the files and runs none.
  list(TRANSFORM _files APPEND .cpp OUTPUT_VARIABLE _file_names)
  list(JOIN _file_names "," _file_names)
  add_test(NAME ${name}_cases_in_files COMMAND ${name})
  set_tests_properties(${name}_cases_in_files PROPERTIES TIMEOUT 60 ENVIRONMENT ORVEL_TEST_CASE_FILES=${_file_names})
  if(kind MATCHES "(each_case|split)$")
    if(_long)
      list(APPEND _props COST 100)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 ${_props})
    return()
  endif()
  foreach(_file IN LISTS _files)
    set(_test ${T_PREFIX}_${_file})
    set(_file_props ${_props})
    if(_file IN_LIST ORVEL_LONG_TESTS)
      list(APPEND _file_props COST 100)
    endif()
    add_test(NAME ${_test} COMMAND ${name})
    set_tests_properties(${_test} PROPERTIES TIMEOUT 900 ${_file_props})
    set_property(TEST ${_test} APPEND PROPERTY ENVIRONMENT ORVEL_TEST_FILE=${_file}.cpp)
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

# Build conventions shared by every folder of the project.

include(GNUInstallDirs)

# The staged tree mirrors the application bundle: bin/, Frameworks/ (libraries), Resources/.
set(QEL_STAGE_DIR ${CMAKE_BINARY_DIR}/stage)
set(QEL_BIN_DIR ${QEL_STAGE_DIR}/bin)
set(QEL_LIB_DIR ${QEL_STAGE_DIR}/Frameworks)
set(QEL_RES_DIR ${QEL_STAGE_DIR}/Resources)
set(QEL_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures)
file(MAKE_DIRECTORY ${QEL_BIN_DIR} ${QEL_LIB_DIR} ${QEL_RES_DIR} ${QEL_FIXTURE_DIR})

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/out)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${QEL_LIB_DIR})
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
# Libraries and programs find the platform libraries beside themselves or in ../Frameworks.
set(CMAKE_BUILD_RPATH "\$ORIGIN;\$ORIGIN/../Frameworks;${QEL_LIB_DIR}")
set(CMAKE_BUILD_WITH_INSTALL_RPATH OFF)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -pthread)
add_link_options(-pthread)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Template and inline statics must stay private to each deliverable, and dlclose must unload.
  add_compile_options(-fno-gnu-unique)
endif()

if(QEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(QEL_SANITIZE)
  message(FATAL_ERROR "QEL_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(QEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QEL_FUZZ needs clang (use the 'fuzz' preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(QEL_WITH_GUI OFF)
endif()

set(QEL_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Adds every sub-folder of DIR that has a CMakeLists.txt; folders without one are searched further.
function(qel_add_subdirs dir)
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  if(EXISTS ${dir}/CMakeLists.txt AND NOT dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      qel_add_subdirs(${child})
    endif()
  endforeach()
endfunction()

# Applies a linker version script: only the names in MAP are exported.
function(qel_export_map target map)
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
  # clang links its sanitizer runtimes into programs only, so libraries of the fuzz build leave
  # those symbols open.
  if(NOT QEL_FUZZ)
    target_link_options(${target} PRIVATE "-Wl,-z,defs")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# A deliverable plug-in: a loadable module in Frameworks/ with its own copy of the framework.
# qel_add_plugin(NAME SOURCES ... [LIBS ...] [MAP file])
function(qel_add_plugin name)
  cmake_parse_arguments(P "" "MAP;OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  target_link_libraries(${name} PRIVATE qelframework ${P_LIBS})
  if(NOT P_MAP)
    set(P_MAP ${QEL_CMAKE_DIR}/plugin.map)
  endif()
  qel_export_map(${name} ${P_MAP})
  if(P_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${P_OUTPUT_DIR})
  endif()
endfunction()

# A test plug-in, built into the fixtures directory, never into the staged tree.
function(qel_add_fixture_plugin name)
  cmake_parse_arguments(P "" "MAP" "SOURCES;LIBS" ${ARGN})
  set(extra)
  if(P_MAP)
    set(extra MAP ${P_MAP})
  endif()
  qel_add_plugin(${name} SOURCES ${P_SOURCES} LIBS ${P_LIBS} OUTPUT_DIR ${QEL_FIXTURE_DIR} ${extra})
endfunction()

find_package(GTest REQUIRED)
include(GoogleTest)

# Every test process starts through this launcher, which gives it a HOME and XDG folders of its
# own in a fresh temporary directory (nothing Qt or a library keeps there is shared with a test
# beside it). A test's own setting of those variables still wins.
set(QEL_TEST_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/../tests/support/scripts/private_home.sh)

# add_test of the whole project goes through the launcher. Only the NAME form is accepted; a
# target as the command becomes its file, as add_test itself would make it.
function(add_test)
  # PARSE_ARGV keeps the semicolons inside arguments (shell commands have them).
  cmake_parse_arguments(PARSE_ARGV 0 A "COMMAND_EXPAND_LISTS" "NAME;WORKING_DIRECTORY" "COMMAND;CONFIGURATIONS")
  if(NOT A_NAME OR NOT A_COMMAND)
    message(FATAL_ERROR "add_test: use add_test(NAME name COMMAND command...)")
  endif()
  # List commands would drop the escapes of those semicolons: the program is cut off as text.
  list(GET A_COMMAND 0 program)
  string(LENGTH "${program}" length)
  string(SUBSTRING "${A_COMMAND}" ${length} -1 rest)
  string(REGEX REPLACE "^;" "" rest "${rest}")
  if(TARGET ${program})
    set(program $<TARGET_FILE:${program}>)
  endif()
  set(extra)
  if(A_WORKING_DIRECTORY)
    list(APPEND extra WORKING_DIRECTORY ${A_WORKING_DIRECTORY})
  endif()
  if(A_CONFIGURATIONS)
    list(APPEND extra CONFIGURATIONS ${A_CONFIGURATIONS})
  endif()
  if(A_COMMAND_EXPAND_LISTS)
    list(APPEND extra COMMAND_EXPAND_LISTS)
  endif()
  _add_test(NAME ${A_NAME} COMMAND ${QEL_TEST_LAUNCHER} ${program} ${rest} ${extra})
endfunction()

# A GoogleTest program registered with CTest, one CTest entry per test case.
# qel_add_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [ENV VAR=value ...] [TIMEOUT s] [SERIAL])
function(qel_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;DEPENDS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS} ${CMAKE_DL_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(env
    "QEL_LIBRARY_BIN=${QEL_LIB_DIR}"
    "QEL_LIBRARY_RES=${QEL_RES_DIR}"
    "QEL_TEST_FIXTURES=${QEL_FIXTURE_DIR}"
    "QEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "QEL_BINARY_DIR=${CMAKE_BINARY_DIR}"
    ${T_ENV})
  if(QEL_SANITIZE STREQUAL "thread")
    list(APPEND env "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan.supp")
  endif()
  # gtest_discover_tests flattens lists in PROPERTIES, so labels and environment are applied by
  # a file of our own that ctest reads after the discovered test list.
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  set(extra)
  if(T_SERIAL)
    set(extra "RUN_SERIAL TRUE")
  endif()
  file(WRITE ${props_file}
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\" TIMEOUT ${T_TIMEOUT}\n"
    "    ENVIRONMENT \"${env}\" ${extra})\n"
    "endif()\n")
  # The discovered tests run through the target's emulator: the launcher, then any emulator the
  # folder set (a namespace pair).
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${QEL_TEST_LAUNCHER} ${CMAKE_CROSSCOMPILING_EMULATOR})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# A libFuzzer target (fuzz build only), with a CTest entry that runs it a bounded number of times
# over its corpus: fuzz/corpus/NAME (which fuzz/run-all.sh grows) unless CORPUS names another,
# with the dictionary fuzz/dict/NAME.dict when there is one.
# qel_add_fuzzer(NAME SOURCES ... [LIBS ...] [CORPUS dir] [RUNS n])
function(qel_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT QEL_FUZZ)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_CORPUS AND IS_DIRECTORY ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set(F_CORPUS ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} ${CMAKE_DL_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set(corpus_args)
  if(F_CORPUS)
    # New inputs go to the build's folder; the committed corpus is only read.
    set(work ${CMAKE_BINARY_DIR}/fuzz/${name}-corpus)
    file(MAKE_DIRECTORY ${work})
    set(corpus_args ${work} ${F_CORPUS})
  endif()
  set(dict_args)
  if(EXISTS ${CMAKE_SOURCE_DIR}/fuzz/dict/${name}.dict)
    set(dict_args -dict=${CMAKE_SOURCE_DIR}/fuzz/dict/${name}.dict)
  endif()
  # A fixed seed: CI's bounded run is the same on every machine, so a failure there reproduces;
  # the long runs of fuzz/ search with fresh seeds.
  add_test(NAME fuzz.${name}
    COMMAND ${name} -seed=1 -runs=${F_RUNS} -max_len=65536 -timeout=10 ${dict_args} ${corpus_args})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 600
    ENVIRONMENT "QEL_LIBRARY_BIN=${QEL_LIB_DIR};QEL_LIBRARY_RES=${QEL_RES_DIR};QEL_TEST_FIXTURES=${QEL_FIXTURE_DIR}")
endfunction()

# A Google Benchmark program under bench/ (not a test).
function(qel_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${B_LIBS} ${CMAKE_DL_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A test that the library built by TARGET exports exactly the given names.
# qel_add_export_test(TARGET NAME...)
function(qel_add_export_test target)
  add_test(NAME exports.${target}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/scripts/check_exports.sh $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(exports.${target} PROPERTIES LABELS unit TIMEOUT 30)
endfunction()

# Shared build settings and the helpers every component folder uses.

set(QEN_WARNINGS -Wall -Wextra -Wno-mismatched-new-delete)
if(QEN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# qen_component(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Builds the static library qen_<name>. Its headers are included as "folder/file.h" from the repository
# root.
function(qen_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qen_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qen_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(qen_${name} PRIVATE ${QEN_WARNINGS})
  target_link_libraries(qen_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# qen_test(<name> SOURCES <files...> [DEPS <targets...>])
# Builds one GoogleTest program and registers each of its tests with CTest.
function(qen_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_compile_options(test_${name} PRIVATE ${QEN_WARNINGS})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# The Python interpreter the build makes virtual environments from: Debian's, not one a user put first
# on PATH.
set(QEN_PYTHON /usr/bin/python3 CACHE FILEPATH "Python 3 interpreter for the bundled generator's environment")

# Real reports and taxonomy packages for tests (not part of the repository). Tests that use them skip
# when the folder is absent.
if(NOT DEFINED QEN_SAMPLES_DIR)
  set(QEN_SAMPLES_DIR ${PROJECT_SOURCE_DIR}/../shared/samples)
  if(NOT EXISTS ${QEN_SAMPLES_DIR} AND EXISTS ${PROJECT_SOURCE_DIR}/../../shared/samples)
    set(QEN_SAMPLES_DIR ${PROJECT_SOURCE_DIR}/../../shared/samples)
  endif()
  get_filename_component(QEN_SAMPLES_DIR ${QEN_SAMPLES_DIR} ABSOLUTE)
endif()

# qen_python_environment(<target> VENV <dir> INSTALL <script> [<arguments>...] DEPENDS <files...> [ALL])
# Makes <dir> a virtual environment of QEN_PYTHON made with `venv --copies` (its bin/python3 is a copy
# of the interpreter, not a link) and without pip, then runs the INSTALL script with the environment's
# own interpreter to put the package in place; no package index is used. The environment is made once;
# the install step runs again whenever one of DEPENDS changes.
function(qen_python_environment target)
  cmake_parse_arguments(ARG "ALL" "VENV" "INSTALL;DEPENDS" ${ARGN})
  set(made ${CMAKE_CURRENT_BINARY_DIR}/${target}.venv.stamp)
  set(installed ${CMAKE_CURRENT_BINARY_DIR}/${target}.install.stamp)
  add_custom_command(
    OUTPUT ${made}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${ARG_VENV}
    COMMAND ${QEN_PYTHON} -m venv --copies --without-pip ${ARG_VENV}
    COMMAND ${CMAKE_COMMAND} -E touch ${made}
    COMMENT "Creating the virtual environment ${ARG_VENV}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${installed}
    COMMAND ${ARG_VENV}/bin/python3 -I ${ARG_INSTALL}
    COMMAND ${CMAKE_COMMAND} -E touch ${installed}
    DEPENDS ${made} ${ARG_DEPENDS}
    COMMENT "Installing into ${ARG_VENV}"
    VERBATIM)
  if(ARG_ALL)
    add_custom_target(${target} ALL DEPENDS ${installed})
  else()
    add_custom_target(${target} DEPENDS ${installed})
  endif()
endfunction()

# qen_fuzz_target(<name> SOURCE <file> ENTRIES <target> [COVER <targets...>])
# With QEN_FUZZ on (clang only): the libFuzzer program fuzz_<name> built from <file> and linked with the
# library of fuzz bodies <target>; that library and the COVER libraries get coverage feedback. Nothing
# otherwise: the normal build replays the seed corpus through the bodies as a test instead
# (tests/support/fuzz_corpus). A fuzzing build (scripts/fuzz makes one):
#   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
#         -DQEN_FUZZ=ON -DQEN_SANITIZE=ON
function(qen_fuzz_target name)
  if(NOT QEN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SOURCE;ENTRIES" "COVER" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QEN_FUZZ needs clang (for example -DCMAKE_CXX_COMPILER=clang++-19)")
  endif()
  foreach(lib ${ARG_ENTRIES} ${ARG_COVER})
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
  add_executable(fuzz_${name} ${ARG_SOURCE})
  target_compile_options(fuzz_${name} PRIVATE ${QEN_WARNINGS} -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_ENTRIES})
endfunction()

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

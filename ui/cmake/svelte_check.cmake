# Type-checks the interface: cmake -DNPM=<npm> -DUI_DIR=<ui folder> -DTSCONFIG=<tsconfig> -P
# svelte_check.cmake, with QEN_UI_KIT_DIR naming SvelteKit's working folder in the environment.
execute_process(COMMAND ${NPM} run --silent prepare-sources WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the interface's generated sources could not be written")
endif()
execute_process(COMMAND ${UI_DIR}/node_modules/.bin/svelte-kit sync WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "svelte-kit sync failed")
endif()
execute_process(
  COMMAND ${UI_DIR}/node_modules/.bin/svelte-check --tsconfig ${TSCONFIG} --fail-on-warnings --output human
  WORKING_DIRECTORY ${UI_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "svelte-check found problems")
endif()

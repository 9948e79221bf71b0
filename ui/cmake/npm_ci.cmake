# Installs the interface's npm packages exactly as package-lock.json pins them: cmake -DNPM=<npm>
# -DUI_DIR=<ui folder> -DSTAMP=<stamp> -P npm_ci.cmake. Several build directories share ui/node_modules,
# so the install runs under a lock and is skipped when the stamp already records this lock file.
file(SHA256 ${UI_DIR}/package-lock.json lock_digest)
file(LOCK ${UI_DIR}/.npm-ci.lock GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
if(NOT locked STREQUAL "0")
  message(FATAL_ERROR "could not lock ${UI_DIR}/.npm-ci.lock for npm ci: ${locked}")
endif()
set(installed "")
if(EXISTS ${STAMP})
  file(READ ${STAMP} installed)
endif()
if(NOT installed STREQUAL lock_digest)
  message(STATUS "npm ci in ${UI_DIR}")
  execute_process(
    COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${UI_DIR}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR} (${result}); the web interface cannot be built")
  endif()
  file(WRITE ${STAMP} ${lock_digest})
else()
  file(TOUCH ${STAMP})
endif()

# Build-time step: Info.json with the current source revision (rewritten only when it changes).
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE QRL_GIT_HASH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT QRL_GIT_HASH)
  set(QRL_GIT_HASH unknown)
endif()
configure_file(${INPUT} ${OUTPUT} @ONLY)

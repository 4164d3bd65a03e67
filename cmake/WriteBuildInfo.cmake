# Run at build time (cmake -P) to write the one translation unit that carries the build stamps.
# Inputs: TEMPLATE, OUTPUT, SOURCE_DIR, KAV_VERSION.
#
# The file is rewritten only when the version or the commit changed, so a rebuild at the same
# commit compiles and links nothing new, and no other translation unit ever sees a stamp (their
# ccache entries stay valid). The build time is that of the first build at this commit.
execute_process(COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE KAV_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
  RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR NOT KAV_GIT_COMMIT)
  set(KAV_GIT_COMMIT "unknown")
endif()

set(identity "// stamp: ${KAV_VERSION} ${KAV_GIT_COMMIT}")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} first_line LIMIT_COUNT 1)
  if(first_line STREQUAL identity)
    return()
  endif()
endif()

string(TIMESTAMP KAV_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${TEMPLATE} ${OUTPUT}.tmp @ONLY)
file(READ ${OUTPUT}.tmp body)
file(WRITE ${OUTPUT} "${identity}\n${body}")
file(REMOVE ${OUTPUT}.tmp)

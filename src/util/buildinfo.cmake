# Writes OUTPUT, a source file that defines the commit the programs are built
# from: the short hash of SOURCE_DIR's checkout, or "unknown" when it is not
# a git checkout or GIT is empty. The file is rewritten only when its text
# changes, so a build at the same commit compiles and links nothing anew.
set(commit unknown)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND hash MATCHES "^[0-9a-f]+$")
    set(commit "${hash}")
  endif()
endif()
set(text "// Written by buildinfo.cmake at build time.\n#include \"util/version.h\"\n\nnamespace util {\n\nconst char* const kCommit = \"${commit}\";\n\n}  // namespace util\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()

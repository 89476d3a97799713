# SPDX-License-Identifier: GPL-2.0-or-later
# Writes revision.h with the short commit id of the source tree; the file is
# only rewritten when the id changes, so an unchanged tree rebuilds nothing.
set(rev "0000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
                  WORKING_DIRECTORY ${SRC_DIR}
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND out MATCHES "^[0-9a-f]+$")
    set(rev "${out}")
  endif()
endif()
file(WRITE ${OUT}.tmp "#define FW_SOURCE_REVISION \"${rev}\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)

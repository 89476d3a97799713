# SPDX-License-Identifier: GPL-2.0-or-later
# FW_BASH_COMPLETION_DIR: where bash-completion loads completions from, as
# its pkg-config file says, moved under this install's data directory (it
# also searches /usr/local/share). Without bash-completion or pkg-config,
# the place it uses by default.
if(NOT DEFINED FW_BASH_COMPLETION_DIR)
  set(dir "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    execute_process(
      COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=completionsdir
              --define-variable=datadir=${CMAKE_INSTALL_FULL_DATADIR} bash-completion
      OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND found)
      set(dir "${found}")
    endif()
  endif()
  # Relative to the prefix where it lies under it, so that
  # `cmake --install --prefix` moves it along.
  string(LENGTH "${CMAKE_INSTALL_PREFIX}/" n)
  string(SUBSTRING "${dir}" 0 ${n} head)
  if(head STREQUAL "${CMAKE_INSTALL_PREFIX}/")
    string(SUBSTRING "${dir}" ${n} -1 dir)
  endif()
  set(FW_BASH_COMPLETION_DIR "${dir}" CACHE PATH "Directory for bash completions")
endif()

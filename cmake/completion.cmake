# Writes vekalttrace's bash completion from its template: run with
#   cmake -DNAMES=<altio_names> -DOPTIONS=<alttrace_names> -DIN=<template> -DOUT=<file> -P completion.cmake
# The options come from the command's option table through the alttrace_names
# tool, the format and sort names from its registry tables through the
# altio_names tool, so that completing needs no run of the command and an
# option or name added to a table is offered by the next build.
foreach(list options formats sorts)
  if(list STREQUAL "options")
    set(tool "${OPTIONS}")
  else()
    set(tool "${NAMES}")
  endif()
  execute_process(COMMAND "${tool}" ${list}
                  OUTPUT_VARIABLE words OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR words STREQUAL "")
    message(FATAL_ERROR "${tool} ${list} failed (${status})")
  endif()
  string(TOUPPER "${list}" upper)
  set(VEK_ALTTRACE_${upper} "${words}")
endforeach()
configure_file("${IN}" "${OUT}" @ONLY)

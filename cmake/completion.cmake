# Writes vekalttrace's bash completion from its template: run with
#   cmake -DNAMES=<altio_names> -DIN=<template> -DOUT=<file> -P completion.cmake
# The format and sort names come from the command's own registry tables
# through the altio_names tool, so that completing needs no run of the command
# and a name added to a table is offered by the next build.
foreach(list formats sorts)
  execute_process(COMMAND "${NAMES}" ${list}
                  OUTPUT_VARIABLE words OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR words STREQUAL "")
    message(FATAL_ERROR "altio_names ${list} failed (${status})")
  endif()
  string(TOUPPER "${list}" upper)
  set(VEK_ALTTRACE_${upper} "${words}")
endforeach()
configure_file("${IN}" "${OUT}" @ONLY)

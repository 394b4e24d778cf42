# Holds the compile-time checks of the dispatch tables to what they claim:
# each case takes a real table's source, breaks one row the way an edit
# could (an id or a name twice, a row that starts nothing, a format whose
# default file would be the trace log), compiles that copy alone (syntax
# only) and must see the compiler refuse it with the table's own
# static_assert; the unbroken sources must compile the same way,
# so that a refusal comes from the row and nothing else.
#
#   cmake -DCXX=c++ -DSOURCE_DIR=... -DWORK_DIR=... -P tests/table_checks.cmake
#
# By hand: copy src/altio/altio_format.cpp, give a second row the name
# "CSV", and compile it with -std=c++20 -fsyntax-only -Isrc -Isrc/bindings.

cmake_minimum_required(VERSION 3.25)

# file | what the row had | what the broken row has | words of the refusal
set(cases
  "src/altio/altio_format.cpp|{\"csv2\", ALTIO_FORMAT_CSV2,|{\"CSV\", ALTIO_FORMAT_CSV2,|no id or name twice"
  "src/altio/altio_format.cpp|{\"tsv\", ALTIO_FORMAT_TSV,|{\"tsv\", ALTIO_FORMAT_CSV,|no id or name twice"
  "src/altio/altio_format.cpp|{\"log\", ALTIO_FORMAT_LOG, \".txt\",|{\"log\", ALTIO_FORMAT_LOG, \".Log\",|an extension that is not the trace logs'"
  "src/alttrace/alttrace_getopt.cpp|{\"--print\", nullptr,|{\"-r\", nullptr,|every option has a name of its own"
  "src/alttrace/alttrace_frame.cpp|VEK_TYPE_WEBALERT, start_policy,|VEK_TYPE_WEBALERT, nullptr,|every library step names what it starts"
  "src/alttrace/alttrace_frame.cpp|{CMD_ERR_ROOT, \"CMD_ERR_ROOT\"|{CMD_SUCCESS, \"CMD_ERR_ROOT\"|a result code has one row"
  "src/npsimu/npsimu_frame.cpp|{NPSIMU_ERR_ADMIN, \"NPSIMU_ERR_ADMIN\"|{NPSIMU_SUCCESS, \"NPSIMU_ERR_ADMIN\"|a result code has one row")

set(flags -std=c++20 -fsyntax-only -I${SOURCE_DIR}/src -I${SOURCE_DIR}/src/bindings)
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures 0)
set(checked "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 rel)
  list(GET parts 1 good)
  list(GET parts 2 bad)
  list(GET parts 3 words)
  file(READ ${SOURCE_DIR}/${rel} text)
  get_filename_component(name ${rel} NAME)
  if(NOT rel IN_LIST checked)
    list(APPEND checked ${rel})
    execute_process(COMMAND ${CXX} ${flags} ${SOURCE_DIR}/${rel} RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "${rel} as it is does not compile alone:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
  string(FIND "${text}" "${good}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${rel} has no row with \"${good}\" to break")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  string(REPLACE "${good}" "${bad}" broken "${text}")
  # Where the original sits, so that its includes resolve the same way.
  get_filename_component(dir ${SOURCE_DIR}/${rel} DIRECTORY)
  set(copy ${WORK_DIR}/broken_${name})
  file(WRITE ${copy} "${broken}")
  execute_process(COMMAND ${CXX} ${flags} -I${dir} ${copy} RESULT_VARIABLE rc ERROR_VARIABLE err)
  string(FIND "${err}" "${words}" said)
  if(rc EQUAL 0 OR said EQUAL -1)
    message(SEND_ERROR "${rel} with \"${bad}\" was not refused by its check (\"${words}\"):\n${err}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "refused as it should be: ${rel} with ${bad}")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} table check(s) did not hold")
endif()

# Fails unless the shared library's dynamic symbol table defines exactly the ten C functions.
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^.* ([^ ]+)$" "\\1" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(want zintra_build_id zintra_cancel_free zintra_cancel_new zintra_cancel_request
    zintra_error_message zintra_free_error zintra_free_proof zintra_init_tracing
    zintra_prove_b128_default zintra_version)
if(NOT names STREQUAL want)
  message(FATAL_ERROR "exported: ${names}\nwanted: ${want}")
endif()
message(STATUS "exports: ${names}")

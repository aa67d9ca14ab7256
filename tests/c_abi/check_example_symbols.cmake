# Fails when the example defines a symbol of the library's own code: everything it runs of the
# library must come through libzintra.so, so beside the test kit's host code (zintra::test) and
# the generated schema code (zintra::fbs) it defines nothing in namespace zintra.
execute_process(COMMAND ${NM} -C --defined-only ${EXE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${EXE}")
endif()
string(REGEX MATCHALL "zintra::[A-Za-z_0-9]+" names "${out}")
list(REMOVE_DUPLICATES names)
list(REMOVE_ITEM names zintra::test zintra::fbs)
if(names)
  message(FATAL_ERROR "the example defines library code: ${names}")
endif()

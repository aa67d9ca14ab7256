# Runs cmake/check_layers.cmake on small source trees, one per case, and checks that it passes
# the allowed includes and refuses each kind of wrong one with its message.
# Usage: cmake -DCHECKER=<check_layers.cmake> -DLAYERS_FILE=<layers.txt> -DWORK_DIR=<dir> -P ...
cmake_minimum_required(VERSION 3.25)

# A case: its name, the text the checker must print ("" to pass), then path=content pairs.
set(cases
  "allowed|"
  "core/a.h=#include <vector>\n#include \"core/b.h\"\n"
  "field/b.cc=#include \"core/a.h\"\n#include \"field/b.h\"\n#include \"blake3.h\"\n"
  "statement/d.cc=#include \"schemas/bundle_generated.h\"\n#include <sys/mman.h>\n"
  "chiplets/sha/x.cc=#include \"sumcheck/internal/y.h\"\n#include \"pcs/m.h\"\n"
  "driver/y.h=#include \"zintra.h\"\n"
  "ffi/x.cc=#include \"zintra.h\"\n#include \"driver/y.h\"\n// #include \"ffi/../core/a.h\"\n"
  "|"
  "upward|src/core/a.h: includes field/b128.h, a higher folder than core/"
  "core/a.h=#include \"field/b128.h\"\n"
  "|"
  "upward, indented and spaced|src/field/b.h: includes ffi/x.h, a higher folder than field/"
  "field/b.h=  #  include   \"ffi/x.h\"  // comment\n"
  "|"
  "prover into driver|src/prover/p.h: includes driver/proof.h, a higher folder than prover/"
  "prover/p.h=#include \"driver/proof.h\"\n"
  "|"
  "sideways pcs to sumcheck|src/pcs/m.h: includes sumcheck/x.h, a peer of pcs/"
  "pcs/m.h=#include \"sumcheck/x.h\"\n"
  "|"
  "sideways sumcheck to pcs|src/sumcheck/internal/y.h: includes pcs/m.h, a peer of sumcheck/"
  "sumcheck/internal/y.h=#include \"pcs/m.h\"\n"
  "|"
  "public header in prover|src/prover/p.cc: includes zintra.h, which only driver/ and above may"
  "prover/p.cc=#include \"zintra.h\"\n"
  "|"
  "public header in angle brackets|src/statement/s.h: includes zintra.h, which only driver/"
  "statement/s.h=#include <zintra.h>\n"
  "|"
  "climbing out|src/ffi/x.cc: #include \"../core/a.h climbs out of its folder"
  "ffi/x.cc=#include \"../core/a.h\"\n"
  "|"
  "unlisted folder|src/extra/ is not in the layer order"
  "extra/z.h=#include \"core/a.h\"\n"
  "|"
  "file outside every folder|src/loose.cc lies outside every layer folder"
  "loose.cc=#include \"core/a.h\"\n"
  "|"
  "every problem reported|3 include(s) against the layer order"
  "core/a.h=#include \"field/b.h\"\n#include \"pcs/c.h\"\n"
  "pcs/c.h=#include \"sumcheck/d.h\"\n"
  "|")

set(failures 0)
set(index 0)
set(name "")
foreach(item IN LISTS cases)
  if(name STREQUAL "")
    string(REGEX MATCH "^([^|]*)\\|(.*)$" _ "${item}")
    set(name "${CMAKE_MATCH_1}")
    set(expect "${CMAKE_MATCH_2}")
    math(EXPR index "${index} + 1")
    set(tree "${WORK_DIR}/case${index}/src")
    file(REMOVE_RECURSE "${WORK_DIR}/case${index}")
    file(MAKE_DIRECTORY "${tree}")
    continue()
  endif()
  if(NOT item STREQUAL "|")
    string(FIND "${item}" "=" eq)
    string(SUBSTRING "${item}" 0 ${eq} path)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${item}" ${from} -1 content)
    string(REPLACE "\\n" "\n" content "${content}")
    file(WRITE "${tree}/${path}" "${content}")
    continue()
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DSRC_DIR=${tree} -DLAYERS_FILE=${LAYERS_FILE} -P "${CHECKER}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
  if(expect STREQUAL "")
    if(NOT rc EQUAL 0)
      message(NOTICE "case \"${name}\": refused, expected to pass:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${flat}" "${expect}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message(NOTICE "case \"${name}\": expected a refusal with \"${expect}\", got rc ${rc}:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
  set(name "")
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${index} checker cases failed")
endif()
message(STATUS "${index} checker cases pass")

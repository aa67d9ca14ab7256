# Replays inputs through the prove-call fuzz target, each once: the seeds from the seed
# generator and every file under REGRESSIONS. Strict, with verification: each input must end
# with a documented code other than 7, with no message naming an invariant, and a proof handed
# out must verify.
# cmake -DTARGET=<zintra_fuzz_prove> -DSEEDS=<zintra_fuzz_prove_seeds> -DREGRESSIONS=<dir>
#       -DWORK=<scratch dir> -P replay.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/seeds)
execute_process(COMMAND ${SEEDS} ${WORK}/seeds RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "seed generator failed: ${rc}")
endif()
file(GLOB inputs ${WORK}/seeds/* ${REGRESSIONS}/*)
list(FILTER inputs EXCLUDE REGEX "\\.md$")
set(ENV{ZINTRA_FUZZ_STRICT} 1)
set(ENV{ZINTRA_FUZZ_VERIFY} 1)
execute_process(COMMAND ${TARGET} -timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024 ${inputs}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
list(LENGTH inputs n)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "replay of ${n} inputs failed (${rc}):\n${out}")
endif()
message(STATUS "replayed ${n} inputs")

# Installs the build into a fresh prefix, checks the installed files, then builds and runs a
# small C consumer against it twice: through find_package(zintra) and through pkg-config.
# -DBUILD_DIR -DWORK -DLIBDIR -DVERSION -DSOVERSION -DC_COMPILER -DGENERATOR -DPKG_CONFIG
# -DCONSUMER_DIR, optional -DTOOLCHAIN (cross builds) and -DEMULATOR (a ;-list).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Exactly these files: the test kit, the static parts and the programs stay in the build tree.
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
set(want
  include/zintra.h
  include/zintra_version.h
  ${LIBDIR}/cmake/zintra/zintraConfig.cmake
  ${LIBDIR}/cmake/zintra/zintraConfigVersion.cmake
  ${LIBDIR}/cmake/zintra/zintraTargets.cmake
  ${LIBDIR}/libzintra.so
  ${LIBDIR}/libzintra.so.${SOVERSION}
  ${LIBDIR}/libzintra.so.${VERSION}
  ${LIBDIR}/pkgconfig/zintra.pc
  share/zintra/schemas/bundle.fbs
  share/zintra/schemas/proof.fbs)
set(got ${installed})
list(FILTER got EXCLUDE REGEX "/zintraTargets-[a-z]+\\.cmake$")
list(SORT want)
if(NOT got STREQUAL want)
  list(JOIN installed "\n  " text)
  message(FATAL_ERROR "installed:\n  ${text}")
endif()
if(NOT IS_SYMLINK ${prefix}/${LIBDIR}/libzintra.so)
  message(FATAL_ERROR "libzintra.so is not a link to the versioned library")
endif()

string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(emulator ${EMULATOR})

# Through the CMake package.
set(cross)
if(TOOLCHAIN)
  # A cross toolchain confines package searches to its root paths; name the package directly.
  set(cross -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Dzintra_DIR=${prefix}/${LIBDIR}/cmake/zintra)
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK}/cmake -G ${GENERATOR}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} ${cross}
    -DZINTRA_EXPECTED_VERSION=${VERSION} -DZINTRA_EXPECTED_VERSION_MAJOR=${major})
run(${CMAKE_COMMAND} --build ${WORK}/cmake)
run(${emulator} ${WORK}/cmake/consumer)
message(STATUS "find_package: ${run_output}")
if(NOT run_output MATCHES "consumer: zintra ${VERSION} ok")
  message(FATAL_ERROR "unexpected output: ${run_output}")
endif()

# Through pkg-config, with only the installed tree on its path.
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
run(${PKG_CONFIG} --modversion zintra)
string(STRIP "${run_output}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${pc_version}, want ${VERSION}")
endif()
run(${PKG_CONFIG} --cflags --libs zintra)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${PKG_CONFIG} --variable=libdir zintra)
string(STRIP "${run_output}" libdir)
run(${PKG_CONFIG} --variable=schemadir zintra)
string(STRIP "${run_output}" schemadir)
run(${C_COMPILER} -std=c11 -Wall -Wextra -Wpedantic -Werror "-DSCHEMA_DIR=\"${schemadir}\""
    ${CONSUMER_DIR}/consumer.c -o ${WORK}/consumer-pc ${flags} -Wl,-rpath,${libdir})
run(${emulator} ${WORK}/consumer-pc)
message(STATUS "pkg-config: ${run_output}")
if(NOT run_output MATCHES "consumer: zintra ${VERSION} ok")
  message(FATAL_ERROR "unexpected output: ${run_output}")
endif()
file(REMOVE_RECURSE ${WORK})

# What `cmake --install` puts under the prefix: the shared library, the public headers, the
# schemas, a CMake package exporting zintra::zintra and a pkg-config file. The static parts
# (zintra_core, the BLAKE3 objects, the test kit) stay in the build tree.
include(CMakePackageConfigHelpers)

set(ZINTRA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zintra)
set(ZINTRA_INSTALL_SCHEMADIR ${CMAKE_INSTALL_DATADIR}/zintra/schemas)

install(TARGETS zintra EXPORT zintraTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zintra.h
              ${ZINTRA_PUBLIC_GENERATED_DIR}/zintra_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/schemas/bundle.fbs ${PROJECT_SOURCE_DIR}/schemas/proof.fbs
        DESTINATION ${ZINTRA_INSTALL_SCHEMADIR})

install(EXPORT zintraTargets NAMESPACE zintra:: DESTINATION ${ZINTRA_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zintraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/zintraConfig.cmake
  INSTALL_DESTINATION ${ZINTRA_INSTALL_CMAKEDIR}
  PATH_VARS ZINTRA_INSTALL_SCHEMADIR)
# Before 1.0 a minor release may change the interface.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(_compat SameMinorVersion)
else()
  set(_compat SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/zintraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${_compat})
install(FILES ${PROJECT_BINARY_DIR}/package/zintraConfig.cmake
              ${PROJECT_BINARY_DIR}/package/zintraConfigVersion.cmake
        DESTINATION ${ZINTRA_INSTALL_CMAKEDIR})

# pkg-config: the prefix is found from the file's own place, so the installed tree can move.
file(RELATIVE_PATH ZINTRA_PC_TO_PREFIX
     /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZINTRA_PC_TO_PREFIX "${ZINTRA_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zintra.pc.in ${PROJECT_BINARY_DIR}/package/zintra.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/zintra.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

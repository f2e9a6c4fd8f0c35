# cmake --install: the library, its two headers, the dedup engine's static
# archive and public headers, vorn-text and its manual page, the jar, and
# what pkg-config and find_package(vorntext) read.
#
# The library has no SONAME: what callers depend on is the format, not an ABI
# version, so there is no libvorntext.so.N to pin. An unversioned file does not
# belong in the loader's shared directories, so it lives in a directory of its
# own, LIBDIR/vorntext; consumers linked through pkg-config or the CMake
# target find it by the run path or the -L directory those give.

# Debian's layout under every prefix: libraries in lib/<multiarch triplet>,
# where the loader, pkg-config and find_package also look under /usr/local.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VORN_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/vorntext)
set(VORN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vorntext)

install(TARGETS vorntext EXPORT vorntextTargets
        LIBRARY DESTINATION ${VORN_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/vorn_text.h include/vorn_text.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# vorn-text carries the text module statically, through the engine: it needs
# no run path to the library.
install(TARGETS vorn-text RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The dedup engine for C++ programs: one static archive that holds the text
# module too (dedup/CMakeLists.txt), and its public headers as
# vorn/dedup/LAYER/NAME.h. find_package(vorntext) gives it as vorntext::dedup
# where Threads, zlib and libzstd are found (vorntextConfig.cmake).
set_target_properties(vorn_dedup PROPERTIES EXPORT_NAME dedup OUTPUT_NAME vorntext_dedup)
install(TARGETS vorn_dedup EXPORT vorntextDedupTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY dedup/include/vorn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Stripping (cmake --install --strip, and the Debian package) takes the
# archive's debug information, not its symbols: it still links.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:vorn_dedup>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# Debian's name for a Java library, with the version, and the plain name as a
# link to it.
install(FILES $<TARGET_PROPERTY:vorntext_jar,JAR_FILE> DESTINATION ${CMAKE_INSTALL_DATADIR}/java
        RENAME vorntext-${PROJECT_VERSION}.jar)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/java)
file(CREATE_LINK vorntext-${PROJECT_VERSION}.jar ${PROJECT_BINARY_DIR}/java/vorntext.jar SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/java/vorntext.jar DESTINATION ${CMAKE_INSTALL_DATADIR}/java)

# The manual page, from the program's own --help, dedup --help, index --help and --version.
set(vorn_man_page ${PROJECT_BINARY_DIR}/vorn-text.1.gz)
add_custom_command(
  OUTPUT ${vorn_man_page}
  COMMAND ${PROJECT_SOURCE_DIR}/packaging/man_page.sh $<TARGET_FILE:vorn-text> ${vorn_man_page}
  DEPENDS vorn-text ${PROJECT_SOURCE_DIR}/packaging/man_page.sh
  COMMENT "Writing the vorn-text manual page"
  VERBATIM)
add_custom_target(vorn_text_man_page ALL DEPENDS ${vorn_man_page})
install(FILES ${vorn_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# CMake: find_package(vorntext) gives vorntext::vorntext. The exported target
# carries IMPORTED_NO_SONAME, so CMake links it as -L DIR -lvorntext and the
# consumer records the bare name libvorntext.so rather than the library's path.
install(EXPORT vorntextTargets NAMESPACE vorntext:: DESTINATION ${VORN_INSTALL_CMAKEDIR})
install(EXPORT vorntextDedupTargets NAMESPACE vorntext:: DESTINATION ${VORN_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/vorntextConfig.cmake.in ${PROJECT_BINARY_DIR}/vorntextConfig.cmake
                              INSTALL_DESTINATION ${VORN_INSTALL_CMAKEDIR}
                              PATH_VARS VORN_INSTALL_LIBDIR)
# Every 0.x and then every release of one major version gives the same format.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vorntextConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vorntextConfig.cmake ${PROJECT_BINARY_DIR}/vorntextConfigVersion.cmake
        DESTINATION ${VORN_INSTALL_CMAKEDIR})

# pkg-config: written at install time, so that its prefix is the one installed
# to (cmake --install --prefix, or /usr in the Debian package), never the
# staging directory of a DESTDIR install. Each prefix gets its own copy in the
# build tree, so that installs to two prefixes at once do not mix.
install(CODE "
  set(VORN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VORN_PC_LIBDIR \"${VORN_INSTALL_LIBDIR}\")
  set(VORN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VORN_PC_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(VORN_PC_VERSION \"${PROJECT_VERSION}\")
  string(SHA1 vorn_pc_key \"\${CMAKE_INSTALL_PREFIX}\")
  set(vorn_pc_dir \"${PROJECT_BINARY_DIR}/pkgconfig/\${vorn_pc_key}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/vorntext.pc.in\" \"\${vorn_pc_dir}/vorntext.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"\${vorn_pc_dir}/vorntext.pc\")")

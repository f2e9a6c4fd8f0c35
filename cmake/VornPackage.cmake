# The Debian package: `cpack -G DEB` in the build directory (or the package
# target) makes vorntext_VERSION_amd64.deb, one package with everything that
# cmake --install installs, under /usr, and the copyright and changelog files
# Debian asks of every package. The engine's static library and headers are
# in it as the C and C++ headers already are: there is no -dev package. Its
# dependencies come from dpkg-shlibdeps.
set(VORN_DEB_MAINTAINER "vorn text fingerprint developers <vorn-text@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

# The changelog is dated the day of the build (or of SOURCE_DATE_EPOCH), so
# that it changes once a day at most.
string(TIMESTAMP VORN_DEB_DATE "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(packaging/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${PROJECT_BINARY_DIR}/debian/changelog
          ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(vorn_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
# The Debian files are a component of their own, left out of cmake --install.
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorntext)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VORN_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION [[
libvorntext.so brings UTF-8 text into a canonical form (Unicode NFC, full
lowercase), hashes every window of three words and reduces the hashes to a
MinHash signature of 128 lanes, in a fixed byte format: fingerprints made
anywhere, by any release with the same format version, compare with each
other.

This package holds the shared library with its C and C++ headers, the
pkg-config and CMake files to build against it, the near-duplicate engine
for C++ programs (a static library with its headers), the vorn-text program
(fingerprint, compare, dedup, index, serve) and vorntext.jar for Java 17 and
later.]])
# What a program built on the engine links besides it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zlib1g-dev, libzstd-dev")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Everything installed by default, and the Debian files.
set(CPACK_INSTALL_CMAKE_PROJECTS
    ${PROJECT_BINARY_DIR} ${PROJECT_NAME} ALL /
    ${PROJECT_BINARY_DIR} ${PROJECT_NAME} debian /)
include(CPack)

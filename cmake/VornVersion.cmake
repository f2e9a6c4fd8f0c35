# The release number is written once, in the public C header's
# VORN_TEXT_VERSION_* macros, so that the header in the source tree stays
# complete without a generated part; the project's version is read from it.
# Sets VORN_VERSION (MAJOR.MINOR.PATCH).
set(vorn_version_header ${CMAKE_CURRENT_LIST_DIR}/../include/vorn_text.h)
file(READ ${vorn_version_header} vorn_header_text)
set(vorn_version_parts)
foreach(part MAJOR MINOR PATCH)
  if(NOT vorn_header_text MATCHES "\n#define VORN_TEXT_VERSION_${part} ([0-9]+)\n")
    message(FATAL_ERROR "include/vorn_text.h defines no VORN_TEXT_VERSION_${part}")
  endif()
  list(APPEND vorn_version_parts ${CMAKE_MATCH_1})
endforeach()
list(JOIN vorn_version_parts . VORN_VERSION)
# A new release number reconfigures the build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${vorn_version_header})
unset(vorn_header_text)
unset(vorn_version_parts)

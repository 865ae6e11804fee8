# Writes the systemd unit and, when missing, the settings file for the prefix of this
# installation. Run by `cmake --install` after the binary and the templates are in place.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(sysconf "/etc")
else()
  set(sysconf "${CMAKE_INSTALL_PREFIX}/etc")
endif()
set(VARNETTO_BIN "${CMAKE_INSTALL_PREFIX}/${VARNETTO_BINDIR}/varnetto")
set(VARNETTO_TEMPLATES "${CMAKE_INSTALL_PREFIX}/${VARNETTO_DATADIR}/varnetto/templates")
set(VARNETTO_DOC "${CMAKE_INSTALL_PREFIX}/${VARNETTO_DATADIR}/doc/varnetto/README.md")
set(VARNETTO_ENV "${sysconf}/varnetto/varnetto.env")

# Written in place, not staged in the build tree, so that installations into several prefixes
# at once (the tests do that) never mix their paths.
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/varnetto.service")
file(READ "${VARNETTO_PACKAGING}/varnetto.service.in" unitText)
string(CONFIGURE "${unitText}" unitText @ONLY)
file(WRITE "${unit}" "${unitText}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
message(STATUS "Installing: ${unit}")

# The settings belong to the administrator once written: never replaced, never in the manifest
# (an uninstall keeps them). The file is made private before the secret goes in.
set(env "$ENV{DESTDIR}${VARNETTO_ENV}")
if(EXISTS "${env}")
  message(STATUS "Keeping: ${env}")
  return()
endif()
file(READ /dev/urandom VARNETTO_SECRET_KEY LIMIT 32 HEX)
string(LENGTH "${VARNETTO_SECRET_KEY}" keyLength)
if(NOT keyLength EQUAL 64)
  message(FATAL_ERROR "could not read 32 random bytes for the session key")
endif()
file(READ "${VARNETTO_PACKAGING}/varnetto.env.in" settings)
string(CONFIGURE "${settings}" settings @ONLY)
get_filename_component(envDir "${env}" DIRECTORY)
file(MAKE_DIRECTORY "${envDir}")
file(WRITE "${env}" "")
file(CHMOD "${env}" PERMISSIONS OWNER_READ OWNER_WRITE)
file(APPEND "${env}" "${settings}")
message(STATUS "Installing: ${env} (with a new secret key)")

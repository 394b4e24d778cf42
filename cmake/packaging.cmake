# Installation layout beyond the programs and policies, and the Debian package.
#
# Under the prefix (/opt/vek by default) an installation holds bin/,
# etc/policy/, etc/vek.conf.example, share/man/man1/,
# share/bash-completion/completions/ and the folders the commands and
# services write at run time: log/ for the trace
# logs and default exports, alert/ for the alert log, registry/ for the
# cluster registry and run/ for locks and the node manager's shared memory.
# The last three hold cluster state that only the administrator may read or
# change, so they are created owner-only; log/ stays readable, as trace logs
# are read by whoever helps diagnose the cluster.

set(VEK_MAN_PAGES
    ${CMAKE_SOURCE_DIR}/man/vekalttrace.1
    ${CMAKE_SOURCE_DIR}/man/veknpsimu.1
    ${CMAKE_SOURCE_DIR}/man/vekalert.1
    ${CMAKE_SOURCE_DIR}/man/vekapid.1
    ${CMAKE_SOURCE_DIR}/man/veknmd.1)
install(FILES ${VEK_MAN_PAGES} DESTINATION share/man/man1)

# vekalttrace's completion is written at build time from its template, with
# the options of the command's option table and the format and sort names of
# its registries (cmake/completion.cmake), so that completing never runs the
# command. Tests use the generated file.
set(VEK_ALTTRACE_COMPLETION ${CMAKE_BINARY_DIR}/completion/vekalttrace.bash)
add_custom_command(
  OUTPUT ${VEK_ALTTRACE_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -DNAMES=$<TARGET_FILE:altio_names> -DOPTIONS=$<TARGET_FILE:alttrace_names>
          -DIN=${CMAKE_SOURCE_DIR}/completion/vekalttrace.bash.in -DOUT=${VEK_ALTTRACE_COMPLETION}
          -P ${CMAKE_SOURCE_DIR}/cmake/completion.cmake
  DEPENDS altio_names alttrace_names ${CMAKE_SOURCE_DIR}/completion/vekalttrace.bash.in
          ${CMAKE_SOURCE_DIR}/cmake/completion.cmake
  COMMENT "Writing vekalttrace's bash completion from the option table and the format and sort registries"
  VERBATIM)
add_custom_target(vekalttrace_completion ALL DEPENDS ${VEK_ALTTRACE_COMPLETION})

# bash-completion looks a completion up by the command's own name.
install(FILES ${VEK_ALTTRACE_COMPLETION} DESTINATION share/bash-completion/completions
        RENAME vekalttrace)
install(FILES completion/veknpsimu.bash DESTINATION share/bash-completion/completions
        RENAME veknpsimu)

# Configuration files the administrator may edit: the default policies and
# the commented sample configuration. The package marks them as conffiles,
# so that an upgrade keeps local changes (dpkg asks) instead of overwriting
# them. The package ships no etc/vek.conf: each cluster writes its own.
file(GLOB VEK_POLICY_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/etc/policy/*.xml)
set(VEK_CONFFILES "")
foreach(policy ${VEK_POLICY_FILES})
  get_filename_component(policy_name ${policy} NAME)
  string(APPEND VEK_CONFFILES "${CMAKE_INSTALL_PREFIX}/etc/policy/${policy_name}\n")
endforeach()
string(APPEND VEK_CONFFILES "${CMAKE_INSTALL_PREFIX}/etc/vek.conf.example\n")
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${VEK_CONFFILES}")

# The state folders are made by code rather than install(DIRECTORY), so that
# their modes are set whether or not they already exist. DESTDIR is honoured,
# which is how CPack stages the package's contents.
install(CODE [[
  foreach(entry "log:755" "alert:700" "registry:700" "run:700")
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 mode)
    set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${name}")
    message(STATUS "Installing: ${dir} (mode ${mode})")
    file(MAKE_DIRECTORY "${dir}")
    if(mode STREQUAL "700")
      file(CHMOD "${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    else()
      file(CHMOD "${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                                GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
]])

# The cluster key (etc/vek.key) is made on the machine by the installed
# vekapid, never shipped: a key inside a package would be the same on every
# cluster. A staged install (DESTDIR, as CPack does) leaves it to the
# package's postinst; an existing key is kept.
install(CODE [[
  set(key "${CMAKE_INSTALL_PREFIX}/etc/vek.key")
  if("$ENV{DESTDIR}" STREQUAL "" AND NOT EXISTS "${key}" AND NOT IS_SYMLINK "${key}")
    message(STATUS "Creating the cluster key: ${key} (mode 0600)")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "VEK_INSTALL_PATH=${CMAKE_INSTALL_PREFIX}"
              "${CMAKE_INSTALL_PREFIX}/bin/vekapid" --genkey
      RESULT_VARIABLE genkey_result)
    if(NOT genkey_result EQUAL 0)
      message(FATAL_ERROR "vekapid --genkey failed (${genkey_result})")
    endif()
  endif()
]])

# ---- Debian package ------------------------------------------------------

set(VEK_PACKAGE_MAINTAINER "vek maintainers <maintainers@vek.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vek")
set(CPACK_PACKAGE_VENDOR "vek")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VEK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "administrator commands of the vek high-availability cluster")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VEK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The long text of the description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vekalttrace gathers the cluster's alert log, corrects each alert's time for
the clock of the server that raised it, sorts the alerts and exports them in
one of nine formats (CSV, TSV, text time lines, Markdown, JSON). veknpsimu
shows or switches the node manager's network-partition simulation. The
package also holds small stand-ins for the cluster's services (vekalert,
vekapid, veknmd), the default policies, manual pages and bash completion,
all below /opt/vek.")

# Runtime libraries: found by dpkg-shlibdeps where it is installed, else named
# here (SQLite for the alert log, pugixml for the configuration, libsodium
# for the clock answers' MAC, RE2 for --grep).
find_program(VEK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VEK_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libsqlite3-0, libpugixml1v5, libsodium23, libre2-9")
endif()

# postinst creates the cluster key where the package was installed (dpkg
# --root gives that root in DPKG_ROOT), unless one is there.
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian-postinst.in ${CMAKE_BINARY_DIR}/debian/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/debian/conffiles;${CMAKE_BINARY_DIR}/debian/postinst")

include(CPack)

# The package check builds a Release tree in build-pkg/ and installs the
# package into a scratch root; it takes minutes, so it runs only on request.
option(VEK_PACKAGE_TEST "Add a ctest entry that builds and checks the Debian package" OFF)
if(VEK_PACKAGE_TEST)
  enable_testing()
  add_test(NAME package_check COMMAND ${CMAKE_SOURCE_DIR}/scripts/package.sh --check)
  set_tests_properties(package_check PROPERTIES TIMEOUT 1800 RUN_SERIAL ON)
endif()

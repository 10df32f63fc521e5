# The files the installation generates, and the Debian packages (scripts/package).
#
# Generated at build time into <build>/package-files (target kvt_package_files):
#   man/<program>.1[.gz]         kvt-tool's and the simulators' pages are the prose of
#                                resources/man/<program>.1.in with the synopsis, options and
#                                commands the program prints from its own command tree
#                                (--generate-manual-page), so page and --help cannot differ;
#                                kvt's page is its template as it stands
#   completions/kvt-tool         bash completion, from the same tree (--generate-bash-completion)
#   icons/<n>x<n>/kvt.png        the icon in the hicolor sizes menus and launchers ask for
#   changelog.Debian.gz          resources/package/changelog, compressed as Debian wants it
#
# resources/package/changelog's newest entry gives the package revision ("0.1.0-1") and the
# manual pages' date; its version must be the project's.
set(kvt_package_files ${CMAKE_BINARY_DIR}/package-files)
set(kvt_package_resources ${KVT_SOURCE_ROOT}/resources)

file(STRINGS ${kvt_package_resources}/package/changelog kvt_changelog)
list(GET kvt_changelog 0 kvt_changelog_head)
if(NOT kvt_changelog_head MATCHES "^kvt \\(([^)-]+)-([0-9]+)\\)")
  message(FATAL_ERROR "resources/package/changelog: the first line is not \"kvt (VERSION-REVISION) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "resources/package/changelog: its newest entry is ${CMAKE_MATCH_1}, the project is "
    "${PROJECT_VERSION}: add an entry for this version")
endif()
set(KVT_PACKAGE_REVISION ${CMAKE_MATCH_2})
list(FILTER kvt_changelog INCLUDE REGEX "^ -- .*  [A-Z][a-z][a-z], ")
list(GET kvt_changelog 0 kvt_changelog_trailer)
string(REGEX REPLACE ".*  [A-Z][a-z][a-z], ([0-9]+ [A-Z][a-z][a-z] [0-9]+) .*" "\\1" KVT_MANUAL_DATE "${kvt_changelog_trailer}")
set(KVT_VERSION ${PROJECT_VERSION})

set(kvt_generated_files)

# kvt_manual_page(PROGRAM COMPONENT): PROGRAM's page, installed with COMPONENT. The
# programs with a CLI11 command tree fill their template in; kvt's page is written out.
function(kvt_manual_page program component)
  set(configured ${kvt_package_files}/man/${program}.1.in)
  configure_file(${kvt_package_resources}/man/${program}.1.in ${configured} @ONLY)
  set(page ${kvt_package_files}/man/${program}.1)
  if(program STREQUAL "kvt")
    add_custom_command(OUTPUT ${page} COMMAND ${CMAKE_COMMAND} -E copy ${configured} ${page}
      DEPENDS ${configured} VERBATIM)
  else()
    add_custom_command(OUTPUT ${page}
      COMMAND sh -c "\"$0\" --generate-manual-page \"$1\" > \"$2\"" $<TARGET_FILE:${program}> ${configured} ${page}
      DEPENDS ${program} ${configured} VERBATIM)
  endif()
  add_custom_command(OUTPUT ${page}.gz COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${page} ${page}.gz
    DEPENDS ${page} VERBATIM)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  set(kvt_generated_files ${kvt_generated_files} ${page} ${page}.gz PARENT_SCOPE)
endfunction()

foreach(component kvt simulators)
  foreach(program ${KVT_PACKAGE_PROGRAMS_${component}})
    if(TARGET ${program})
      kvt_manual_page(${program} ${component})
    endif()
  endforeach()
endforeach()

if(TARGET kvt-tool)
  set(completion ${kvt_package_files}/completions/kvt-tool)
  add_custom_command(OUTPUT ${completion}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kvt_package_files}/completions
    COMMAND sh -c "\"$0\" --generate-bash-completion > \"$1\"" $<TARGET_FILE:kvt-tool> ${completion}
    DEPENDS kvt-tool VERBATIM)
  install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT kvt)
  list(APPEND kvt_generated_files ${completion})
endif()

find_program(KVT_RSVG_CONVERT rsvg-convert)
if(KVT_RSVG_CONVERT)
  foreach(size 16 22 24 32 48 64 128 256)
    set(icon ${kvt_package_files}/icons/${size}x${size}/kvt.png)
    add_custom_command(OUTPUT ${icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${kvt_package_files}/icons/${size}x${size}
      COMMAND ${KVT_RSVG_CONVERT} -w ${size} -h ${size} -o ${icon} ${kvt_package_resources}/desktop/kvt.svg
      DEPENDS ${kvt_package_resources}/desktop/kvt.svg VERBATIM)
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT kvt)
    list(APPEND kvt_generated_files ${icon})
  endforeach()
endif()

set(changelog ${kvt_package_files}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${kvt_package_resources}/package/changelog ${changelog}
  DEPENDS ${kvt_package_resources}/package/changelog VERBATIM)
list(APPEND kvt_generated_files ${changelog})
foreach(component kvt simulators dbgsym)
  set(package kvt-${component})
  if(component STREQUAL "kvt")
    set(package kvt)
  endif()
  install(FILES ${kvt_package_resources}/package/copyright ${changelog}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

install(FILES ${kvt_package_resources}/package/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME kvt COMPONENT kvt)

add_custom_target(kvt_package_files ALL DEPENDS ${kvt_generated_files})

# ---- the Debian packages --------------------------------------------------------------
# kvt            the application and kvt-tool, debug information stripped, symbol table kept
# kvt-dbgsym     their debug information, by build id under /usr/lib/debug/.build-id
# kvt-simulators the simulators and their files
# The split happens in the staging tree before packaging (KvtPackageSplit.cmake). Library
# dependencies come from the programs themselves (dpkg-shlibdeps); the embedded database
# engine is loaded as a plug-in, which no program links, so it is named here.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kvt simulators dbgsym)
set(CPACK_PRE_BUILD_SCRIPTS ${KVT_SOURCE_ROOT}/cmake/KvtPackageSplit.cmake)
set(CPACK_PACKAGE_NAME kvt)
set(CPACK_PACKAGE_VENDOR "KVT")
set(CPACK_PACKAGE_CONTACT "KVT maintainers <kvt@vardane.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KVT_PACKAGE_REVISION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(kvt_package_full_version ${PROJECT_VERSION}-${KVT_PACKAGE_REVISION})

set(CPACK_DEBIAN_KVT_PACKAGE_NAME kvt)
set(CPACK_DEBIAN_KVT_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_KVT_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_KVT_PACKAGE_DEPENDS "firebird3.0-server-core")
set(CPACK_DEBIAN_KVT_PACKAGE_RECOMMENDS "udev")
set(CPACK_DEBIAN_KVT_PACKAGE_CONTROL_EXTRA
  ${kvt_package_resources}/package/postinst ${kvt_package_resources}/package/postrm)
set(CPACK_DEBIAN_KVT_DESCRIPTION "Cash office counts from a money-counting scale and money counters
KVT sits beside a money-counting scale (USB virtual serial port) and money
counters that print their results on a serial port. The operator watches a
count live, accepts it into an embedded Firebird database, reviews, approves or
deletes counts, views one count by denomination with banknote serial numbers,
exports CSV and XLSX files, prints or saves PDF reports, keeps a list of users,
and reads, edits and writes back the scale's weight tables.
.
The package holds the desktop application kvt and the command-line tool
kvt-tool, and a udev rule that lets the user at the seat open the scale.")

set(CPACK_DEBIAN_SIMULATORS_PACKAGE_NAME kvt-simulators)
set(CPACK_DEBIAN_SIMULATORS_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_SIMULATORS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SIMULATORS_PACKAGE_SUGGESTS "kvt")
set(CPACK_DEBIAN_SIMULATORS_DESCRIPTION "Simulated money-counting scale and money counter for KVT
kvt-scale-sim answers the money-counting scale's protocol and kvt-counter-sim
prints a money counter's reports, each on a pseudo-terminal that KVT finds as
it finds a plugged-in device: for demonstrations, training and service
technicians, without the hardware.")

set(CPACK_DEBIAN_DBGSYM_PACKAGE_NAME kvt-dbgsym)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DBGSYM_PACKAGE_DEPENDS "kvt (= ${kvt_package_full_version})")
set(CPACK_DEBIAN_DBGSYM_DESCRIPTION "debug symbols for kvt
The debug information of kvt and kvt-tool, found by the programs' build ids.
With it installed, exception reports name source files and lines.")
include(CPack)

# Installation into the usual FHS places and the Debian package (scripts/package).
#
#   <prefix>/bin                                 the programs
#   <prefix>/share/kvt/sim                       the simulators' scripts, counts and weight tables
#   <prefix>/share/applications/kvt.desktop      the menu entry (with the desktop program)
#   <prefix>/share/icons/hicolor/scalable/apps   the icon
#   <prefix>/lib/udev/rules.d                    the scale's udev rule (read by udev for /usr)
#
# Programs are installed when their target exists, so a new program is one name in
# KVT_INSTALLED_PROGRAMS.
include(GNUInstallDirs)

set(KVT_INSTALLED_PROGRAMS kvt kvt-tool kvt-scale-sim kvt-counter-sim)
foreach(program ${KVT_INSTALLED_PROGRAMS})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(res ${KVT_SOURCE_ROOT}/resources)
file(GLOB sim_resources ${res}/sim/*.json ${res}/sim/*.prn ${res}/sim/*.bin)
install(FILES ${sim_resources} DESTINATION ${CMAKE_INSTALL_DATADIR}/kvt/sim)
install(FILES ${res}/desktop/kvt.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
if(TARGET kvt)
  install(FILES ${res}/desktop/kvt.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()
install(FILES ${res}/udev/60-kvt-scale.rules DESTINATION lib/udev/rules.d)

# The Debian package. Library dependencies come from the programs themselves
# (dpkg-shlibdeps); the embedded database engine is loaded as a plug-in, which no
# program links, so it is named here.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kvt)
set(CPACK_PACKAGE_VENDOR "KVT")
set(CPACK_PACKAGE_CONTACT "KVT maintainers <kvt@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Cash office counts from a money-counting scale and money counters")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "firebird3.0-server-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
include(CPack)

# Installation into the usual FHS places and the Debian packages (scripts/package).
#
#   <prefix>/bin                                 the programs
#   <prefix>/share/kvt/sim                       the simulators' scripts, counts and weight tables
#   <prefix>/share/applications/kvt.desktop      the menu entry (with the desktop program)
#   <prefix>/share/metainfo                      what software centres show (with the desktop program)
#   <prefix>/share/icons/hicolor                 the icon, scalable and in the usual sizes
#   <prefix>/share/man/man1                      the manual pages
#   <prefix>/share/bash-completion/completions   kvt-tool's bash completion
#   <prefix>/share/doc/<package>                 copyright and changelog
#   <prefix>/lib/udev/rules.d                    the scale's udev rule (read by udev for /usr)
#
# Every file belongs to one install component, which is one Debian package:
#   kvt          the application and kvt-tool
#   simulators   the two simulators and their files (kvt-simulators)
#   dbgsym       the debug information split off the programs when packaging (kvt-dbgsym)
# Programs are installed when their target exists, so a new program is one name in its
# component's list.
include(GNUInstallDirs)

set(KVT_PACKAGE_PROGRAMS_kvt kvt kvt-tool)
set(KVT_PACKAGE_PROGRAMS_simulators kvt-scale-sim kvt-counter-sim)
foreach(component kvt simulators)
  foreach(program ${KVT_PACKAGE_PROGRAMS_${component}})
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
    endif()
  endforeach()
endforeach()

set(res ${KVT_SOURCE_ROOT}/resources)
file(GLOB sim_resources ${res}/sim/*.json ${res}/sim/*.prn ${res}/sim/*.bin)
install(FILES ${sim_resources} DESTINATION ${CMAKE_INSTALL_DATADIR}/kvt/sim COMPONENT simulators)
install(FILES ${res}/desktop/kvt.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT kvt)
if(TARGET kvt)
  install(FILES ${res}/desktop/kvt.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT kvt)
  install(FILES ${res}/desktop/kvt.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
    RENAME com.vardane.kvt.metainfo.xml COMPONENT kvt)
endif()
install(FILES ${res}/udev/60-kvt-scale.rules DESTINATION lib/udev/rules.d COMPONENT kvt)

include(KvtPackage)

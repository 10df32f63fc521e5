# Run by CPack on the staging tree before it packages (CPACK_PRE_BUILD_SCRIPTS): the debug
# information of the kvt package's programs moves into kvt-dbgsym, as a file named by each
# program's build id (/usr/lib/debug/.build-id/ab/cdef....debug), where gdb and the
# program's own exception reports look for it; the programs keep their symbol table, so a
# report without kvt-dbgsym still names functions (lintian is told so by the package's
# override). The simulators, which write no exception reports, are stripped whole and ship
# no debug information.
find_program(KVT_OBJCOPY objcopy REQUIRED)
find_program(KVT_READELF readelf REQUIRED)
set(staging ${CPACK_TEMPORARY_DIRECTORY})

function(kvt_build_id file out)
  execute_process(COMMAND ${KVT_READELF} -n ${file} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f]+)")
    message(FATAL_ERROR "${file} has no build id")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

file(GLOB programs ${staging}/kvt/usr/bin/*)
foreach(program ${programs})
  kvt_build_id(${program} id)
  string(SUBSTRING ${id} 0 2 head)
  string(SUBSTRING ${id} 2 -1 rest)
  set(debug ${staging}/dbgsym/usr/lib/debug/.build-id/${head}/${rest}.debug)
  file(MAKE_DIRECTORY ${staging}/dbgsym/usr/lib/debug/.build-id/${head})
  execute_process(COMMAND ${KVT_OBJCOPY} --only-keep-debug --compress-debug-sections=zlib ${program} ${debug}
    COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${debug} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

foreach(program ${programs})
  execute_process(COMMAND ${KVT_OBJCOPY} --strip-debug --remove-section=.comment ${program} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB simulators ${staging}/simulators/usr/bin/*)
foreach(program ${simulators})
  execute_process(COMMAND ${KVT_OBJCOPY} --strip-all --remove-section=.comment ${program} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

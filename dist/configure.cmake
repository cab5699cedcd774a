# Run by `cmake --install`: fills the installed paths of this install into the unit and the manual pages.
# CMAKE_INSTALL_PREFIX is the prefix of this install (--prefix), without DESTDIR: the files name the
# paths of the running system, not of a staging folder.

function(cwmp_full_dir dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

cwmp_full_dir("${CWMP_DIST_SBINDIR}" CWMP_SBINDIR)
cwmp_full_dir("${CWMP_DIST_DATADIR}" CWMP_DATADIR)
set(CWMP_VERSION "${CWMP_DIST_VERSION}")

foreach(file cwmpd.service cwmpd.8 cwmpctl.8)
  configure_file("${CWMP_DIST_SOURCE_DIR}/${file}.in" "${CWMP_DIST_BINARY_DIR}/${file}" @ONLY)
endforeach()

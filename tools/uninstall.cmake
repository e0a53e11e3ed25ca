# Removes the files that the last `make install` put in place, as CMake listed
# them in MANIFEST, under DESTDIR when one is given: the list holds the paths
# under the install prefix, without the DESTDIR of a staged install. The
# folders they were in stay: /usr/local/bin and the like hold other programs.
#   cmake -DMANIFEST=build-install/install_manifest.txt [-DDESTDIR=/stage] -P tools/uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "No install is recorded in ${MANIFEST}: run `make uninstall` with the BUILD "
                      "that `make install` used, or remove bin/fivesine and share/man/man1/fivesine.1 "
                      "under the PREFIX installed to.")
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(listed IN LISTS installed)
  set(path "${DESTDIR}${listed}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
    if(EXISTS "${path}" OR IS_SYMLINK "${path}")
      message(FATAL_ERROR "Could not remove ${path}")
    endif()
  else()
    message(STATUS "Already gone: ${path}")
  endif()
endforeach()

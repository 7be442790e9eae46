# Installation and packages of the `kiv` front end.
#
#   cmake --install build/default --prefix /opt/kiv    kiv, the README and the notices
#   cpack --preset default / cpack --preset windows    a Debian .deb / a Windows ZIP
#
# A Windows ZIP is unpacked anywhere and used where it lies, so everything sits beside kiv.exe;
# elsewhere the usual layout applies (bin/, share/doc/kiv/).

include(GNUInstallDirs)

if(WIN32)
    set(_kiv_bin_dir .)
    set(_kiv_doc_dir .)
else()
    set(_kiv_bin_dir "${CMAKE_INSTALL_BINDIR}")
    set(_kiv_doc_dir "${CMAKE_INSTALL_DOCDIR}")
endif()

install(TARGETS kiv RUNTIME DESTINATION "${_kiv_bin_dir}")
install(FILES README.md DESTINATION "${_kiv_doc_dir}")
# The notices of the libraries compiled into kiv; a Windows build also links the MinGW-w64
# runtime and winpthreads statically.
install(DIRECTORY packaging/notices/ DESTINATION "${_kiv_doc_dir}/notices")
if(WIN32)
    install(DIRECTORY packaging/notices-windows/ DESTINATION "${_kiv_doc_dir}/notices")
endif()

set(KIV_PACKAGE_CONTACT "kiv maintainers" CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VENDOR "kiv")
set(CPACK_PACKAGE_CONTACT "${KIV_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
# The build keeps debug information; a package does not need it.
set(CPACK_STRIP_FILES ON)
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME windows-x86_64)
    # kiv-VERSION-windows-x86_64/kiv.exe: unpacking makes one folder, not loose files.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    # The C and C++ runtimes it links, as dpkg-shlibdeps finds them (none when it is static).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)

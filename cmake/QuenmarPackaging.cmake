# Installation and packages.
#  - Every platform: the updater window and the command-line tools go to bin/.
#  - Linux: a desktop entry and its icon in the freedesktop places; `cpack -G DEB` makes a
#    Debian package whose dependencies dpkg-shlibdeps reads off the programs, plus the
#    Qt platform plugins that no program links directly.
#  - Windows: the DLLs the programs link (libcurl, libserialport, libsodium and theirs from vcpkg)
#    beside them, then windeployqt adds the Qt run time and its plugins.
include(GNUInstallDirs)

set(QUENMAR_INSTALLED_PROGRAMS quenmar-updater quenmar-flash pextool)
foreach(program IN LISTS QUENMAR_INSTALLED_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(UNIX AND NOT APPLE)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/quenmar-updater.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/quenmar-updater.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

if(WIN32 AND TARGET quenmar-updater)
  install(FILES $<TARGET_RUNTIME_DLLS:quenmar-updater> $<TARGET_RUNTIME_DLLS:quenmar-flash>
    $<TARGET_RUNTIME_DLLS:pextool> DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET Qt6::windeployqt)
    install(CODE "
      execute_process(
        COMMAND \"$<TARGET_FILE:Qt6::windeployqt>\" --no-translations --no-system-d3d-compiler
                --no-opengl-sw --dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\"
                \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quenmar-updater.exe\"
                \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quenmar-flash.exe\"
        COMMAND_ERROR_IS_FATAL ANY)")
  else()
    message(WARNING "windeployqt not found: the installed programs will lack the Qt run time")
  endif()
endif()

set(CPACK_PACKAGE_NAME quenmar-updater)
set(CPACK_PACKAGE_VENDOR "Quenmar")
set(CPACK_PACKAGE_CONTACT "Quenmar firmware tools <firmware@quenmar.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware updater for the Quenmar measuring device")
set(CPACK_PACKAGE_DESCRIPTION
  "Downloads or opens a .pex firmware file, finds the device on the PC's serial ports and sends the image to its bootloader with XMODEM-CRC. Holds the updater window and the quenmar-flash and pextool command-line tools.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://firmware.quenmar.example")
# The platform plugins (xcb, wayland, offscreen) are loaded at run time, so dpkg-shlibdeps
# cannot see them. The rest comes from the programs' own links when dpkg-shlibdeps is
# there; without it the libraries are named by hand.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
find_program(QUENMAR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUENMAR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
    ", libqt6widgets6, libqt6gui6, libqt6core6, libcurl4, libserialport0, libsodium23, libstdc++6, libc6")
endif()
include(CPack)

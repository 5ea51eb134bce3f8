# SPDX-License-Identifier: MIT
# Installation and packages.
#  - Every platform: the updater window and the command-line tools go to bin/.
#  - Linux: a desktop entry and its icon in the freedesktop places; `cpack -G DEB` makes a
#    Debian package whose dependencies dpkg-shlibdeps reads off the programs, plus the
#    Qt platform plugins that no program links directly.
#  - Windows: the DLLs the programs link (libcurl, libsodium and theirs from vcpkg)
#    beside them, then windeployqt adds the Qt run time and its plugins.
include(GNUInstallDirs)

set(QUENMAR_INSTALLED_PROGRAMS quenmar-updater quenmar-flash pextool)
foreach(program IN LISTS QUENMAR_INSTALLED_PROGRAMS)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(UNIX AND NOT APPLE)
  set(linux_dir ${CMAKE_SOURCE_DIR}/packaging/linux)
  # A stripped program keeps the compiler's .comment and .note sections; Debian's packages
  # drop them too.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program ${QUENMAR_INSTALLED_PROGRAMS})
        set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
        if(EXISTS \"\${path}\")
          execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                                  --remove-section=.note \"\${path}\" COMMAND_ERROR_IS_FATAL ANY)
        endif()
      endforeach()
    endif()")
  install(FILES ${linux_dir}/quenmar-updater.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${linux_dir}/quenmar-updater.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${linux_dir}/example.quenmar.updater.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${linux_dir}/quenmar-flash.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quenmar-flash)
  install(FILES ${linux_dir}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quenmar-updater)
  # quenmar-flash --help points here for the JSON lines, field by field.
  install(FILES ${CMAKE_SOURCE_DIR}/docs/command-line.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quenmar-updater)
  # Manual pages and the changelog are installed compressed the way Debian's tools do it
  # (gzip -9n: best compression, no name or time stamp, so the package is reproducible).
  find_program(QUENMAR_GZIP gzip)
  if(QUENMAR_GZIP)
    set(gz_dir ${CMAKE_BINARY_DIR}/packaging)
    file(MAKE_DIRECTORY ${gz_dir})
    foreach(source man/quenmar-updater.1 man/quenmar-flash.1 man/pextool.1 changelog)
      get_filename_component(name ${source} NAME)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${linux_dir}/${source})
      execute_process(COMMAND ${QUENMAR_GZIP} -9n -c ${linux_dir}/${source}
        OUTPUT_FILE ${gz_dir}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    install(FILES ${gz_dir}/quenmar-updater.1.gz ${gz_dir}/quenmar-flash.1.gz ${gz_dir}/pextool.1.gz
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${gz_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quenmar-updater)
  endif()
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for Quenmar measuring devices")
# One paragraph a line of at most 80 characters: the Debian control file's rule.
set(CPACK_PACKAGE_DESCRIPTION [=[
Downloads or opens a .pex firmware file, finds the device on the PC's serial
ports and sends the firmware to its bootloader with XMODEM-CRC.

The package holds the updater window (quenmar-updater), which leads through
the four steps of an update, and two command-line tools: quenmar-flash runs
the same update without a window, for scripts and for several devices at
once, and pextool makes and checks .pex firmware files.]=])
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://firmware.quenmar.example")
# The platform plugins (xcb, wayland, offscreen) are loaded at run time, so dpkg-shlibdeps
# cannot see them. The rest comes from the programs' own links when dpkg-shlibdeps is
# there; without it the libraries are named by hand.
# The design's fonts are Arial; Liberation Sans has its metrics and fontconfig maps Arial to it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-liberation")
find_program(QUENMAR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUENMAR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
    ", libqt6widgets6, libqt6gui6, libqt6core6, libcurl4, libudev1, libsodium23, libstdc++6, libc6")
endif()
include(CPack)

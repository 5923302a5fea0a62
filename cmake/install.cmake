# What `cmake --install` puts where on Linux: the programs, the menu entry, its icons, the
# AppStream metadata and the manual pages. The Windows build ships a folder, not these.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

include(GNUInstallDirs)

# The desktop's name for the program: menu entry, icon and metadata share it.
set(TOVIK_APP_ID org.tovik.Tovik)
set(TOVIK_ICON_SIZES 16 22 24 32 48 64 128 256)

install(TARGETS tovik-check tovik-write-settings RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${CMAKE_SOURCE_DIR}/dist/man/tovik-check.1
              ${CMAKE_SOURCE_DIR}/dist/man/tovik-write-settings.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The notifier and what the desktop shows of it (not in a core-only build).
if(NOT TOVIK_CORE_ONLY)
  install(TARGETS tovik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/dist/man/tovik.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/dist/${TOVIK_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/dist/${TOVIK_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(size ${TOVIK_ICON_SIZES})
    install(FILES ${CMAKE_SOURCE_DIR}/res/icons/hicolor/${size}x${size}/apps/${TOVIK_APP_ID}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endif()

# The Windows packages of `make windows`, made by CPack from the install rules
# (the two programs at the top of the folder, the window's images beside them):
#   pellmore-<version>-win64.zip   unpacked anywhere, the programs run as they are
#   pellmore-<version>-win64.exe   an installer (NSIS): a Start-menu entry with the
#                                  icon that starts the window in its own folder,
#                                  and an uninstaller
# The programs are linked statically, so nothing else is needed beside them.
# As for the Debian packages, a build that trusts the development key is
# packaged only when PELLMORE_DEV_KEY=1 asks for it (devkeycheck.cmake), and its
# file names then carry "~devkey".
install(DIRECTORY ${CMAKE_SOURCE_DIR}/images DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION . RENAME COPYRIGHT.txt)

set(CPACK_GENERATOR ZIP NSIS)
# The NSIS lines below hold quotes and backslashes, kept as they are.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME pellmore)
set(CPACK_PACKAGE_VENDOR "The Pellmore developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Upgrades the firmware of many networked PDUs in one batch")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PELLMORE_DEVELOPMENT_KEY ${PELLMORE_DEVELOPMENT_KEY})
set(CPACK_PELLMORE_KEY_SHA256 ${PELLMORE_SIGNING_KEY_SHA256})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/devkeycheck.cmake)
set(CPACK_PELLMORE_MAKE_TARGET windows)
set(display_name "Pellmore ${PROJECT_VERSION}")
if(PELLMORE_DEVELOPMENT_KEY)
    string(APPEND CPACK_PACKAGE_VERSION "~devkey")
    string(APPEND display_name " (development key)")
endif()
set(CPACK_PACKAGE_FILE_NAME pellmore-${CPACK_PACKAGE_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Pellmore)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Pellmore)
set(CPACK_STRIP_FILES ON)
# The zip unpacks into a folder of its own.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

# NSIS makes 32-bit installers unless told otherwise; a 64-bit installer
# installs into the 64-bit Program Files.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME "Pellmore")
set(CPACK_NSIS_DISPLAY_NAME "${display_name}")
set(CPACK_NSIS_INSTALLED_ICON_NAME "Pellmore.exe")
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(PELLMORE_WINDOWS_ICON ${CMAKE_SOURCE_DIR}/images/pellmore.ico)
if(EXISTS ${PELLMORE_WINDOWS_ICON})
    set(CPACK_NSIS_MUI_ICON ${PELLMORE_WINDOWS_ICON})
    set(CPACK_NSIS_MUI_UNIICON ${PELLMORE_WINDOWS_ICON})
endif()
# The shortcut's working folder is the installation folder (SetOutPath sets it),
# where the window finds images/ as it does beside a build.
set(CPACK_NSIS_CREATE_ICONS_EXTRA [=[
  SetOutPath "$INSTDIR"
  CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\Pellmore.lnk" "$INSTDIR\Pellmore.exe" "" "$INSTDIR\Pellmore.exe" 0]=])
set(CPACK_NSIS_DELETE_ICONS_EXTRA [=[
  Delete "$SMPROGRAMS\$MUI_TEMP\Pellmore.lnk"]=])
include(CPack)

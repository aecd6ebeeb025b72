# SPDX-License-Identifier: GPL-3.0-or-later
# What `cmake --install` and the package lay down: both programs and, on Linux, the desktop entry
# with its icon and the udev rule that opens the printer to the user at the seat.
include(GNUInstallDirs)

install(TARGETS usbprint usbprint-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/usbprint.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/usbprint.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

    set(USBPRINT_UDEV_RULES_DIR "" CACHE STRING
        "Folder for the udev rule; empty: /lib/udev/rules.d for the prefix /usr, else <prefix>/lib/udev/rules.d")
    # The folder is chosen when installing: `cmake --install --prefix` and cpack set the prefix
    # only then.
    install(CODE "set(usbprint_udev_rule [[${PROJECT_SOURCE_DIR}/packaging/70-usbprint.rules]])
                  set(usbprint_udev_rules_dir [[${USBPRINT_UDEV_RULES_DIR}]])")
    install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/installUdevRule.cmake)
endif()

# SPDX-License-Identifier: GPL-3.0-or-later
# What `cmake --install` and the package lay down: both programs and, on Linux, the desktop entry
# with its icon and AppStream metadata, the man pages, the copyright and changelog, and the udev
# rule that opens the printer to the user at the seat.
include(GNUInstallDirs)

install(TARGETS usbprint RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
    install(TARGETS usbprint-send usbprint-serve RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/usbprint.desktop
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/usbprint.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/org.usbprint.usbprint.metainfo.xml
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

    # Compressed as Debian ships them: -n keeps name and time out, so the bytes are reproducible.
    find_program(USBPRINT_GZIP gzip REQUIRED)
    set(usbprint_gzipped)
    foreach(source IN ITEMS man/usbprint.1 man/usbprint-send.1 man/usbprint-serve.1
                           debian/changelog)
        get_filename_component(name ${source} NAME)
        set(gz ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
        add_custom_command(OUTPUT ${gz}
            COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/${source}
                    ${PROJECT_BINARY_DIR}/packaging/${name}
            COMMAND ${USBPRINT_GZIP} -9nf ${PROJECT_BINARY_DIR}/packaging/${name}
            DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${source}
            COMMENT "Compressing ${source}")
        list(APPEND usbprint_gzipped ${gz})
    endforeach()
    add_custom_target(usbprint_gzipped ALL DEPENDS ${usbprint_gzipped})
    install(FILES ${PROJECT_BINARY_DIR}/packaging/usbprint.1.gz
                  ${PROJECT_BINARY_DIR}/packaging/usbprint-send.1.gz
                  ${PROJECT_BINARY_DIR}/packaging/usbprint-serve.1.gz
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    # A native package's changelog is changelog.gz; lintian wants changelog.Debian.gz only when
    # the version has a Debian revision.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                  ${PROJECT_BINARY_DIR}/packaging/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DOCDIR})

    set(USBPRINT_UDEV_RULES_DIR "" CACHE STRING
        "Folder for the udev rule; empty: /lib/udev/rules.d for the prefix /usr, else <prefix>/lib/udev/rules.d")
    # The folder is chosen when installing: `cmake --install --prefix` and cpack set the prefix
    # only then.
    install(CODE "set(usbprint_udev_rule [[${PROJECT_SOURCE_DIR}/packaging/70-usbprint.rules]])
                  set(usbprint_udev_rules_dir [[${USBPRINT_UDEV_RULES_DIR}]])")
    install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/installUdevRule.cmake)

    # The print host's systemd user unit.
    install(CODE "set(usbprint_user_unit [[${PROJECT_SOURCE_DIR}/packaging/usbprint-serve.service]])
                  set(usbprint_unit_staging [[${PROJECT_BINARY_DIR}/packaging/unit]])")
    install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/installUserUnit.cmake)
endif()

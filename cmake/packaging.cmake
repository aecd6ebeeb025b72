# SPDX-License-Identifier: GPL-3.0-or-later
# `cpack -G DEB`: a Debian package of what install.cmake lays down.
if(WIN32)
    return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME usbprint)
set(CPACK_PACKAGE_VENDOR "usbprint developers")
# The package's Maintainer field: whoever publishes the package puts their own name here.
set(USBPRINT_MAINTAINER "usbprint developers <usbprint@example.org>" CACHE STRING
    "Maintainer of the Debian package, as \"Name <address>\"")
if(NOT USBPRINT_MAINTAINER MATCHES "^[^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$")
    message(FATAL_ERROR "USBPRINT_MAINTAINER must read \"Name <user@host.domain>\", not \"${USBPRINT_MAINTAINER}\"")
endif()
set(CPACK_PACKAGE_CONTACT "${USBPRINT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Sends a sliced 3D-print job to the printer 0483:5710 over USB and shows\nthe state of the print in a small window. The command usbprint-send does\nthe same without a display, for scripts and slicers. A udev rule gives the\nuser at the seat access to the printer.")
# dpkg-shlibdeps turns the libraries the program links into Depends (libqt5widgets5,
# libusb-0.1-4, ...), so they follow whatever the build linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window's Japanese text shows as boxes without a CJK font.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-ipafont-gothic | fonts-vlgothic")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

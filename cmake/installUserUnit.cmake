# SPDX-License-Identifier: GPL-3.0-or-later
# Runs inside `cmake --install` (and cpack), where CMAKE_INSTALL_PREFIX is the final prefix: the
# user unit names the installed program by its full path, and lives where systemd's user
# manager looks under that prefix.
string(REGEX REPLACE "(.)/+$" "\\1" usbprint_prefix "${CMAKE_INSTALL_PREFIX}")
set(USBPRINT_SERVE "${usbprint_prefix}/bin/usbprint-serve")
configure_file("${usbprint_user_unit}" "${usbprint_unit_staging}/usbprint-serve.service" @ONLY)
file(INSTALL DESTINATION "${usbprint_prefix}/lib/systemd/user" TYPE FILE
     FILES "${usbprint_unit_staging}/usbprint-serve.service")

# SPDX-License-Identifier: GPL-3.0-or-later
# Runs inside `cmake --install` (and cpack), where CMAKE_INSTALL_PREFIX is the final prefix.
# Debian 12's udev takes packaged rules from /lib/udev/rules.d, not /usr/lib, and also reads
# /usr/local/lib/udev/rules.d; under any other prefix the rule needs a link in /etc/udev/rules.d.
if(usbprint_udev_rules_dir STREQUAL "")
    string(REGEX REPLACE "(.)/+$" "\\1" usbprint_prefix "${CMAKE_INSTALL_PREFIX}")
    if(usbprint_prefix STREQUAL "/usr")
        set(usbprint_udev_rules_dir /lib/udev/rules.d)
    else()
        set(usbprint_udev_rules_dir lib/udev/rules.d)
    endif()
endif()
if(NOT IS_ABSOLUTE "${usbprint_udev_rules_dir}")
    string(PREPEND usbprint_udev_rules_dir "${CMAKE_INSTALL_PREFIX}/")
endif()
file(INSTALL DESTINATION "${usbprint_udev_rules_dir}" TYPE FILE FILES "${usbprint_udev_rule}")

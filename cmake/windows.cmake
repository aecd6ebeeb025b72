# SPDX-License-Identifier: GPL-3.0-or-later
# Windows: a GUI program without a console, against the libusb-win32 dev kit (no pkg-config
# there). Point LIBUSB_WIN32_ROOT at the unpacked kit, e.g.
#   cmake -S . -B build -DCMAKE_PREFIX_PATH=C:/Qt/5.15.2/msvc2019_64 -DLIBUSB_WIN32_ROOT=C:/libusb-win32-bin-1.2.6.0
# Included after the usbprint and usbprint_link targets exist.
set(LIBUSB_WIN32_ROOT "" CACHE PATH "Unpacked libusb-win32 dev kit (holds include/ and lib/)")

# The kit keeps one import library per toolchain and architecture.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(usbprint_libusb0_suffixes lib/msvc_x64 lib/amd64 lib)
elseif(MSVC)
    set(usbprint_libusb0_suffixes lib/msvc lib/x86 lib)
else()
    set(usbprint_libusb0_suffixes lib/gcc lib/msvc lib/x86 lib)
endif()

find_path(LIBUSB0_INCLUDE_DIR NAMES lusb0_usb.h usb.h
          HINTS ${LIBUSB_WIN32_ROOT} PATH_SUFFIXES include)
find_library(LIBUSB0_LIBRARY NAMES libusb0 usb0 libusb usb
             HINTS ${LIBUSB_WIN32_ROOT} PATH_SUFFIXES ${usbprint_libusb0_suffixes})
if(NOT LIBUSB0_INCLUDE_DIR OR NOT LIBUSB0_LIBRARY)
    message(FATAL_ERROR "libusb-win32 not found (header ${LIBUSB0_INCLUDE_DIR}, library "
                        "${LIBUSB0_LIBRARY}): set LIBUSB_WIN32_ROOT to the unpacked dev kit")
endif()

set(LIBUSB_INCLUDE_DIRS ${LIBUSB0_INCLUDE_DIR})
if(NOT EXISTS ${LIBUSB0_INCLUDE_DIR}/usb.h)
    # Newer kits name the header lusb0_usb.h; the sources include <usb.h>.
    set(usbprint_usb_h_dir ${CMAKE_BINARY_DIR}/libusb0-include)
    file(CONFIGURE OUTPUT ${usbprint_usb_h_dir}/usb.h CONTENT "#include <lusb0_usb.h>\n")
    list(APPEND LIBUSB_INCLUDE_DIRS ${usbprint_usb_h_dir})
endif()

target_include_directories(usbprint_link PUBLIC ${LIBUSB_INCLUDE_DIRS})
if(MSVC)
    # The window's texts are UTF-8 literals; MSVC would read them in the local code page.
    target_compile_options(usbprint_link PUBLIC /utf-8)
endif()
set_target_properties(usbprint PROPERTIES WIN32_EXECUTABLE ON)
target_link_libraries(usbprint PRIVATE ${LIBUSB0_LIBRARY} Qt5::WinMain)

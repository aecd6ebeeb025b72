# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DBUILD=DIR -DGENERATOR=NAME -DPROBES="TARGET|HEADER|fails-or-builds;..." -P layerProbe.cmake
# Builds the probes in DIR: those that may build in one go, then those that must fail in another
# that goes on past each failure. One that must fail passes only when the compiler says its header
# was not found: a failure for any other reason proves nothing about the direction.
set(building)
set(failing)
foreach(probe IN LISTS PROBES)
    string(REPLACE "|" ";" fields "${probe}")
    list(GET fields 0 target)
    list(GET fields 2 expected)
    if(expected STREQUAL "builds")
        list(APPEND building ${target})
    else()
        list(APPEND failing ${target})
    endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${building}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(SEND_ERROR "probes that should build did not:\n${output}")
endif()

if(GENERATOR MATCHES "Ninja")
    set(keep_going -k 0)
else()
    set(keep_going -k)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${failing} -- ${keep_going}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
foreach(probe IN LISTS PROBES)
    string(REPLACE "|" ";" fields "${probe}")
    list(GET fields 0 target)
    list(GET fields 1 header)
    list(GET fields 2 expected)
    if(expected STREQUAL "builds")
        continue()
    endif()
    string(REPLACE "." "\\." pattern "${header}")
    if(output MATCHES "${target}\\.cpp:[0-9:]+ fatal error: ${pattern}: No such file"
       OR output MATCHES "${target}\\.cpp:[0-9:]+ fatal error: '${pattern}' file not found")
        message(STATUS "${target}: ${header} out of reach, as it should be")
    elseif(output MATCHES "${target}\\.cpp")
        message(SEND_ERROR "${target} failed, but not for want of ${header}:\n${output}")
    else()
        message(SEND_ERROR "${target}: ${header} is reachable from below")
    endif()
endforeach()

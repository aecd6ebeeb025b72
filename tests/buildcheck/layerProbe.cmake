# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DBUILD=DIR -DPROBES="TARGET|HEADER|fails-or-builds;..." -P layerProbe.cmake
# Builds each probe in DIR. One that must fail passes only when its header is not found: a
# failure for any other reason proves nothing about the direction.
foreach(probe IN LISTS PROBES)
    string(REPLACE "|" ";" fields "${probe}")
    list(GET fields 0 target)
    list(GET fields 1 header)
    list(GET fields 2 expected)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${target}
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(REPLACE "." "\\." pattern "${header}")
    if(expected STREQUAL "builds")
        if(NOT status EQUAL 0)
            message(SEND_ERROR "${target}: ${header} should be reachable, but:\n${output}")
        endif()
    elseif(status EQUAL 0)
        message(SEND_ERROR "${target}: ${header} is reachable from below")
    elseif(NOT output MATCHES "${pattern}: No such file|'${pattern}' file not found")
        message(SEND_ERROR "${target} failed, but not for want of ${header}:\n${output}")
    else()
        message(STATUS "${target}: ${header} out of reach, as it should be")
    endif()
endforeach()

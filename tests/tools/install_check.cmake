# SPDX-License-Identifier: GPL-2.0
# `cmake --install` of a build into a fresh prefix puts the tool, its
# manual page and the agent's systemd unit where they belong, and the
# installed tool runs.
# Usage: cmake -DBUILD=DIR -DPREFIX=DIR -P install_check.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(file bin/vsk share/man/man8/vsk.8 lib/systemd/system/vsk-track.service)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${PREFIX}/${file}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/vsk --version OUTPUT_VARIABLE version RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT version MATCHES "^vsk ")
  message(FATAL_ERROR "the installed vsk does not run: ${rc} ${version}")
endif()
file(READ ${PREFIX}/lib/systemd/system/vsk-track.service unit)
if(NOT unit MATCHES "ExecStart=/[^\n]*/vsk track agent" OR NOT unit MATCHES "Restart=on-failure")
  message(FATAL_ERROR "the unit does not run the agent, restarted on failure: ${unit}")
endif()
file(READ ${PREFIX}/lib/systemd/system/vsk-track.service unit)
if(NOT unit MATCHES "ExecStart=/[^\n]*/vsk track agent" OR NOT unit MATCHES "Restart=on-failure")
  message(FATAL_ERROR "the unit does not run the agent, restarted on failure: ${unit}")
endif()
file(REMOVE_RECURSE ${PREFIX})

# Renders the manual page PAGE with GROFF as man(1) would on a UTF-8 terminal,
# with every warning on, and fails on any message: a warning means a macro or
# escape that some reader's man shows wrongly.
#   cmake -DGROFF=/usr/bin/groff -DPAGE=docs/fivesine.1 -P manpage_check.cmake
execute_process(COMMAND ${GROFF} -t -man -Tutf8 -ww ${PAGE}
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE messages)
if(NOT status EQUAL 0 OR NOT messages STREQUAL "")
  message(FATAL_ERROR "groff on ${PAGE} (status ${status}):\n${messages}")
endif()

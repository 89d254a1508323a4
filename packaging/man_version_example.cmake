# Appends to a help2man include file an EXAMPLES section with the program's
# --version output, line for line (help2man itself would join the lines).
#   cmake -DPROGRAM=<built program> -DNAME=<its name> -DIN=<include file>
#         -DOUT=<include file with the example> -P man_version_example.cmake
execute_process(COMMAND ${PROGRAM} --version
  OUTPUT_VARIABLE version RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --version failed (${status})")
endif()
file(READ ${IN} text)
# roff: a backslash is written twice; a line starting with '.' or '\'' would
# be a request.
string(REPLACE "\\" "\\e" version "${version}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" version "${version}")
string(APPEND text "
[EXAMPLES]
.nf
\\fB$ ${NAME} \\-\\-version\\fR
${version}.fi
")
file(WRITE ${OUT} "${text}")

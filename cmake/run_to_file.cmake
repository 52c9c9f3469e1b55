# cmake -DOUT=<file> -DCMD=<program;args...> -P run_to_file.cmake
# Runs CMD and writes its standard output to OUT; fails the build when CMD
# fails. The build uses it for files made by programs that print to standard
# output (the bash completion script, gzip -c).
execute_process(COMMAND ${CMD} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE ${OUT}.tmp)
    message(FATAL_ERROR "${CMD} failed: ${status}")
endif()
file(RENAME ${OUT}.tmp ${OUT})

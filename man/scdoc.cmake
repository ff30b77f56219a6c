# cmake -DSCDOC=<scdoc> -DSOURCE=<page.1.scd> -DOUTPUT=<page.1> -P scdoc.cmake
# scdoc reads the source on standard input and writes the page on standard output.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_FILE ${OUTPUT}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${result}")
endif()

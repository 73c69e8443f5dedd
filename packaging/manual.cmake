# Turns one manual's scdoc source into its gzip-compressed man page, with the
# version filled in. The page's date is the release's (SOURCE_DATE_EPOCH), and
# gzip -n leaves out the file's name and time, so the same source always gives
# the same bytes.
# Run as: cmake -DSOURCE=x.1.scd -DOUTPUT=x.1.gz -DPROJECT_VERSION=... -DSCDOC=... -DGZIP=...
#               -DSOURCE_DATE_EPOCH=... -P manual.cmake
get_filename_component(page "${OUTPUT}" NAME_WLE)
get_filename_component(folder "${OUTPUT}" DIRECTORY)
configure_file("${SOURCE}" "${folder}/${page}.scd" @ONLY)
set(ENV{SOURCE_DATE_EPOCH} "${SOURCE_DATE_EPOCH}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${folder}/${page}.scd" OUTPUT_FILE "${folder}/${page}"
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "scdoc ${SOURCE}: ${failed}")
endif()
execute_process(COMMAND "${GZIP}" -9nf "${folder}/${page}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip ${page}: ${failed}")
endif()

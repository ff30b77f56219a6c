# Makes the template of the messages from the sources of po/POTFILES:
#   cmake -DXGETTEXT=... -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... [-DMSGMERGE=... -DMERGE=ON]
#         -P pot.cmake
# The keywords are those of src/port/process/language.h. Locations name the file only, so that the
# template changes with the messages, not with every line moved. With MERGE, every
# po/<language>.po of po/LINGUAS is merged with the new template.
file(STRINGS ${SOURCE_DIR}/po/POTFILES files REGEX "^[^#]")
execute_process(
  COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_
          --keyword=P_:1,2 --add-comments=TRANSLATORS: --add-location=file
          --package-name=brovik --package-version=${VERSION}
          --msgid-bugs-address=maintainers@brovik.example.org
          --copyright-holder=brovik\ developers -o ${OUTPUT} ${files}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "xgettext failed")
endif()
if(MERGE)
  file(STRINGS ${SOURCE_DIR}/po/LINGUAS languages REGEX "^[a-z]")
  foreach(language IN LISTS languages)
    execute_process(
      COMMAND ${MSGMERGE} --quiet --update --backup=none --add-location=file
              ${SOURCE_DIR}/po/${language}.po ${OUTPUT}
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "msgmerge of ${language}.po failed")
    endif()
  endforeach()
endif()

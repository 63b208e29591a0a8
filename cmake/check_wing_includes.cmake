# Fails when a file of a wing includes a header of the engine that its wing may not use.
# Run by tk_wing() at build time:
#   cmake -DWING=<name> -DALLOWED=<folders> -DFILES=<files> -DSTAMP=<file> -P check_wing_includes.cmake
# Folders are relative to batch_image_generator/, "." for the top one, separated by "|".
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" allowed "${ALLOWED}")
string(REPLACE "|" ";" files "${FILES}")
set(problems "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"batch_image_generator/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"batch_image_generator/([^\"]+)\".*$" "\\1"
           header "${line}")
    get_filename_component(folder "${header}" DIRECTORY)
    if(folder STREQUAL "")
      set(folder ".")
    endif()
    if(NOT folder IN_LIST allowed)
      string(APPEND problems
             "\n  ${file} includes batch_image_generator/${header}")
    endif()
  endforeach()
endforeach()
if(problems)
  string(REPLACE ";" ", " allowed_text "${allowed}")
  message(FATAL_ERROR "The ${WING} wing may use only the folders ${allowed_text} of "
                      "batch_image_generator/, but:${problems}")
endif()
file(TOUCH "${STAMP}")

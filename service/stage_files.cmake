# Copies the console's folders beside the staged program, each one only when
# it exists in the source tree. Run at build time with
#   cmake -DSOURCE_DIR=... -DSTAGE_DIR=... -P stage_files.cmake
foreach(folder IN ITEMS webguiroot HTML)
  if(EXISTS "${SOURCE_DIR}/${folder}")
    file(COPY "${SOURCE_DIR}/${folder}" DESTINATION "${STAGE_DIR}")
  endif()
endforeach()

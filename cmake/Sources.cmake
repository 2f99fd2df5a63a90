# Every folder collects its own sources, so that adding a stage or a test file
# needs no edit of a shared list.
function(upflow_glob out)
  file(GLOB _files CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

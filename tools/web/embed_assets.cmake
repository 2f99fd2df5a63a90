# Page files compiled into a program.
#
#   upflow_embed_assets(TARGET HEADER NAME FILES...)
#
# generates HEADER.h in the target's build folder (on its include path): a
# table `inline constexpr PageAsset NAME[]` of the files' bytes, index.html served at
# "/", every other file at "/" plus its name. The header is generated again
# when a file changes.
set(_upflow_embed_script ${CMAKE_CURRENT_LIST_FILE})

function(upflow_embed_assets target header name)
  set(_out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets)
  set(_header ${_out_dir}/${header}.h)
  string(REPLACE ";" "|" _files "${ARGN}")
  add_custom_command(OUTPUT ${_header}
    COMMAND ${CMAKE_COMMAND} -DUPFLOW_ASSET_HEADER=${_header} -DUPFLOW_ASSET_NAME=${name}
            -DUPFLOW_ASSET_FILES=${_files} -P ${_upflow_embed_script}
    DEPENDS ${ARGN} ${_upflow_embed_script}
    COMMENT "Embedding ${name}: the page files of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_header})
  target_include_directories(${target} PRIVATE ${_out_dir})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND UPFLOW_ASSET_HEADER)
  set(_text "// Generated at build time from the page files; do not edit.\n#pragma once\n\n")
  string(APPEND _text "#include \"web/page_asset.h\"\n\nnamespace upflow::tools {\n\n")
  set(_table "")
  set(_index 0)
  string(REPLACE "|" ";" _files "${UPFLOW_ASSET_FILES}")
  foreach(_file IN LISTS _files)
    get_filename_component(_base ${_file} NAME)
    get_filename_component(_ext ${_file} LAST_EXT)
    if(_ext STREQUAL ".html")
      set(_type "text/html; charset=utf-8")
    elseif(_ext STREQUAL ".js")
      set(_type "text/javascript; charset=utf-8")
    elseif(_ext STREQUAL ".css")
      set(_type "text/css; charset=utf-8")
    elseif(_ext STREQUAL ".svg")
      set(_type "image/svg+xml")
    else()
      message(FATAL_ERROR "upflow_embed_assets: no content type for ${_file}")
    endif()
    if(_base STREQUAL "index.html")
      set(_route "/")
    else()
      set(_route "/${_base}")
    endif()
    file(READ ${_file} _hex HEX)
    file(SIZE ${_file} _size)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
    string(APPEND _text "inline constexpr unsigned char ${UPFLOW_ASSET_NAME}_${_index}[] = {\n${_bytes}0};\n")
    string(APPEND _table "    {\"${_route}\", \"${_type}\", ${UPFLOW_ASSET_NAME}_${_index}, ${_size}},\n")
    math(EXPR _index "${_index} + 1")
  endforeach()
  string(APPEND _text "\ninline constexpr PageAsset ${UPFLOW_ASSET_NAME}[] = {\n${_table}};\n\n}  // namespace upflow::tools\n")
  file(WRITE ${UPFLOW_ASSET_HEADER}.part "${_text}")
  file(RENAME ${UPFLOW_ASSET_HEADER}.part ${UPFLOW_ASSET_HEADER})
endif()

# The static memory of upflowd, checked against its budget.
#
#   cmake -DNM=<nm> -DOBJDUMP=<objdump> -DBINARY=<upflowd> -P cmake/CheckStaticMemory.cmake
#
# The pipeline's image memory is static and sized for the 480 x 272 frame.
# The planes of the frame loop, the motion mask and the flow pyramid take
# 12,403,200 bytes in all; further frame-sized areas are static so that
# nothing is allocated while frames flow. Every zero-initialised object of a
# plane's size or more must be one of them: a plane added, removed or resized
# fails here with the list of what upflowd holds, so the figure cannot drift
# unseen. Run by CTest on every target, and by scripts/package.sh.

cmake_minimum_required(VERSION 3.25)

set(kBudget 12403200)
set(kPlaneBytes 130560)  # one byte per pixel of the frame: the smallest plane

# The budget: previous frame, motion mask and flow field (frame loop), the
# mask filter's scratch, and the flow pyramid's work planes.
set(_budget_planes previousPlane motionMaskPlane flowFieldPlane maskScratchPlane
    gBlurredStorage gLevelStorage gExpansionPrevStorage gExpansionCurStorage gMatrixStorage
    gLevelFlowEvenStorage gLevelFlowOddStorage)
# Beyond it: the blur's row pass (a plane per call, taken once for the run
# and held with the flow's work planes), the flood fill's queue (one entry
# per pixel, so it cannot overflow), and the pool of tiles that keeps the
# level-0 expansions of the current and the previous image (room for every
# tile of the frame twice: 2 x 510 tiles of 5,120 bytes), which lets the
# boxes of a frame and of the next expand each shared pixel once; only the
# tiles the boxes use are ever touched. Their sum is checked exactly too, and
# the whole .bss against a ceiling of 20 MiB.
set(kExtra 6789120)
set(kBssCeiling 20971520)
set(_extra_planes gBlurRowPassStorage fillQueueEntries gReuseTiles)

foreach(_var NM OBJDUMP BINARY)
  if(NOT ${_var})
    message(FATAL_ERROR "CheckStaticMemory: -D${_var}=... is needed")
  endif()
endforeach()

execute_process(COMMAND ${NM} -S -C --defined-only ${BINARY}
                OUTPUT_VARIABLE _symbols RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "CheckStaticMemory: ${NM} failed on ${BINARY}")
endif()
string(REPLACE "\n" ";" _symbols "${_symbols}")

set(_budget 0)
set(_extra 0)
set(_report "")
set(_unknown "")
set(_seen "")
foreach(_line IN LISTS _symbols)
  # address size type name (bss objects: b or B)
  if(NOT _line MATCHES "^[0-9a-f]+ ([0-9a-f]+) [bB] (.+)$")
    continue()
  endif()
  math(EXPR _size "0x${CMAKE_MATCH_1}")
  set(_name "${CMAKE_MATCH_2}")
  if(_size LESS kPlaneBytes)
    continue()
  endif()
  string(REGEX REPLACE "^.*::" "" _short "${_name}")
  string(APPEND _report "  ${_size}  ${_name}\n")
  if(_short IN_LIST _budget_planes)
    math(EXPR _budget "${_budget} + ${_size}")
    list(APPEND _seen ${_short})
  elseif(_short IN_LIST _extra_planes)
    math(EXPR _extra "${_extra} + ${_size}")
    list(APPEND _seen ${_short})
  else()
    list(APPEND _unknown "${_name}")
  endif()
endforeach()

set(_missing "")
foreach(_plane IN LISTS _budget_planes _extra_planes)
  if(NOT _plane IN_LIST _seen)
    list(APPEND _missing ${_plane})
  endif()
endforeach()

# The whole .bss, for the record: "idx .bss size vma ..." in hexadecimal.
execute_process(COMMAND ${OBJDUMP} -h ${BINARY} OUTPUT_VARIABLE _sections)
set(_bss 0)
if(_sections MATCHES "\\.bss +([0-9a-f]+)")
  math(EXPR _bss "0x${CMAKE_MATCH_1}")
endif()
file(SIZE ${BINARY} _file)

message("upflowd static memory (${BINARY}):\n${_report}"
        "  planes of the budget: ${_budget} bytes (budget ${kBudget})\n"
        "  further static planes: ${_extra} bytes\n"
        "  whole .bss: ${_bss} bytes; file: ${_file} bytes")
if(_unknown OR _missing OR NOT _budget EQUAL kBudget OR NOT _extra EQUAL kExtra)
  message(FATAL_ERROR "upflowd's static planes do not match the budget of ${kBudget} bytes"
          " and the further ${kExtra} bytes:"
          " unknown ${_unknown}; missing ${_missing}; budget planes ${_budget} bytes;"
          " further planes ${_extra} bytes."
          " Change cmake/CheckStaticMemory.cmake only together with the reason.")
endif()
if(NOT _bss LESS kBssCeiling)
  message(FATAL_ERROR "upflowd's .bss of ${_bss} bytes is not below ${kBssCeiling} bytes (20 MiB).")
endif()

# Turns the C and S lines of CaseFolding.txt into a sorted C++ table of {code point, folded code point}.
file(STRINGS "${IN}" lines REGEX "^[0-9A-F]+; [CS]; [0-9A-F]+; ")
set(body "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+); [CS]; ([0-9A-F]+);" _ "${line}")
  string(APPEND body "{0x${CMAKE_MATCH_1}, 0x${CMAKE_MATCH_2}},\n")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n${body}")
file(RENAME "${OUT}.tmp" "${OUT}")

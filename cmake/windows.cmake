# The .exe's version resource is compiled by windres (CMAKE_RC_COMPILER in cmake/mingw-w64.cmake).
enable_language(RC)
# What the Windows build takes from the build machine: zlib from libz-mingw-w64-dev (linked
# statically), and the header-only nlohmann::json of nlohmann-json3-dev, seen through a folder of
# its own so that no other header of /usr/include reaches the cross compiler.
find_library(QUILBO_ZLIB_STATIC NAMES libz.a REQUIRED)
set(QUILBO_THIRD_PARTY ${CMAKE_BINARY_DIR}/third_party)
file(MAKE_DIRECTORY ${QUILBO_THIRD_PARTY})
if(NOT EXISTS ${QUILBO_THIRD_PARTY}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${QUILBO_THIRD_PARTY}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${QUILBO_THIRD_PARTY})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# Locates what the add-on builds against. Nothing is downloaded: Node's headers come from the
# running Node's own prefix, node-addon-api from node_modules, xxHash and LZ4 from the system.
find_package(Threads REQUIRED)

if(NOT NODE_INCLUDE_DIR)
  execute_process(COMMAND node -p "require('path').resolve(process.execPath, '../../include/node')"
    OUTPUT_VARIABLE NODE_INCLUDE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT EXISTS "${NODE_INCLUDE_DIR}/node_api.h")
  message(FATAL_ERROR "tarvik: node_api.h not found in '${NODE_INCLUDE_DIR}'. "
    "Pass -DNODE_INCLUDE_DIR=<node prefix>/include/node.")
endif()

if(NOT NODE_ADDON_API_DIR)
  execute_process(COMMAND node -p "require('node-addon-api').include_dir"
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE NODE_ADDON_API_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NODE_ADDON_API_DIR AND NOT IS_ABSOLUTE "${NODE_ADDON_API_DIR}")
    set(NODE_ADDON_API_DIR "${CMAKE_SOURCE_DIR}/${NODE_ADDON_API_DIR}")
  endif()
endif()
if(NOT EXISTS "${NODE_ADDON_API_DIR}/napi.h")
  message(FATAL_ERROR "tarvik: node-addon-api not found; run 'npm ci' first.")
endif()

if(APPLE)
  set(TARVIK_XXHASH_PACKAGE "'brew install xxhash' (or 'port install xxhash')")
  set(TARVIK_LZ4_PACKAGE "'brew install lz4' (or 'port install lz4')")
else()
  set(TARVIK_XXHASH_PACKAGE "'apt-get install libxxhash-dev'")
  set(TARVIK_LZ4_PACKAGE "'apt-get install liblz4-dev'")
endif()

find_path(XXHASH_INCLUDE_DIR xxhash.h)
if(NOT XXHASH_INCLUDE_DIR)
  message(FATAL_ERROR "tarvik: xxhash.h not found; install it with ${TARVIK_XXHASH_PACKAGE}.")
endif()

find_path(LZ4_INCLUDE_DIR lz4.h)
find_library(LZ4_STATIC_LIBRARY NAMES liblz4.a)
if(NOT LZ4_INCLUDE_DIR OR NOT LZ4_STATIC_LIBRARY)
  message(FATAL_ERROR "tarvik: liblz4.a or lz4.h not found; install them with ${TARVIK_LZ4_PACKAGE}.")
endif()

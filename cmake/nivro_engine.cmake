# The tunnel engine the downloads carry. The build does not make it and never fetches it:
# it is given, with its licence text and its version, and the release packages hold it
# beside NIVRO with that licence and a notice of where its source is. Without one the
# packages are named "-without-engine", so that none is shipped by mistake.
set(NIVRO_ENGINE "" CACHE FILEPATH
    "The engine executable the downloads carry (sing-box for Linux, sing-box.exe for Windows x64); empty: none")
set(NIVRO_ENGINE_LICENSE "" CACHE FILEPATH "The engine's licence text (GPL-3.0), shipped with it")
set(NIVRO_ENGINE_VERSION "" CACHE STRING
    "The engine's version; read from its 'version' answer when empty and this machine can run it")
set(NIVRO_ENGINE_SOURCE "" CACHE STRING
    "Where the engine's corresponding source is; the upstream tag of its version when empty")
# Test builds only: a program of this build plays the given engine.
set(NIVRO_ENGINE_TARGET "" CACHE STRING "Test builds: the target whose program the packages carry as the engine")

# The oldest engine NIVRO runs, as the program itself knows it.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../src/core/engine_version.h oldest_line
     REGEX "oldest_engine_version = \"[0-9.]+\"")
string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" NIVRO_ENGINE_OLDEST "${oldest_line}")

if(NIVRO_ENGINE_TARGET OR NIVRO_ENGINE)
  set(NIVRO_ENGINE_SUFFIX "")
  if(NOT NIVRO_ENGINE_TARGET AND NOT EXISTS "${NIVRO_ENGINE}")
    message(FATAL_ERROR "NIVRO_ENGINE: no such file: ${NIVRO_ENGINE}")
  endif()
  if(NOT EXISTS "${NIVRO_ENGINE_LICENSE}")
    message(FATAL_ERROR "NIVRO_ENGINE_LICENSE must name the engine's licence text (GPL-3.0), which ships with it")
  endif()
  if(NOT NIVRO_ENGINE_VERSION AND NIVRO_ENGINE AND NOT CMAKE_CROSSCOMPILING)
    execute_process(COMMAND "${NIVRO_ENGINE}" version OUTPUT_VARIABLE said ERROR_QUIET TIMEOUT 10 RESULT_VARIABLE ran)
    if(ran EQUAL 0 AND said MATCHES "^sing-box version ([0-9A-Za-z.+-]+)")
      set(NIVRO_ENGINE_VERSION "${CMAKE_MATCH_1}" CACHE STRING "" FORCE)
    endif()
  endif()
  if(NOT NIVRO_ENGINE_VERSION MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
    message(FATAL_ERROR "NIVRO_ENGINE_VERSION must be given as X.Y.Z (the engine's own \"sing-box version X.Y.Z\"); "
                        "got '${NIVRO_ENGINE_VERSION}'")
  endif()
  # Pre-releases come before their release, as the program orders them.
  if(CMAKE_MATCH_1 VERSION_LESS NIVRO_ENGINE_OLDEST OR (CMAKE_MATCH_1 VERSION_EQUAL NIVRO_ENGINE_OLDEST AND CMAKE_MATCH_2))
    message(FATAL_ERROR "The engine ${NIVRO_ENGINE_VERSION} is older than ${NIVRO_ENGINE_OLDEST}: NIVRO would refuse to run it")
  endif()
  if(NOT NIVRO_ENGINE_SOURCE)
    set(NIVRO_ENGINE_SOURCE_TEXT "https://github.com/SagerNet/sing-box/tree/v${NIVRO_ENGINE_VERSION}")
  else()
    set(NIVRO_ENGINE_SOURCE_TEXT "${NIVRO_ENGINE_SOURCE}")
  endif()
  set(NIVRO_ENGINE_NOTICE ${CMAKE_BINARY_DIR}/packaging/sing-box-NOTICE.txt)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/../packaging/engine-NOTICE.txt.in ${NIVRO_ENGINE_NOTICE} @ONLY)
  message(STATUS "Downloads carry the engine sing-box ${NIVRO_ENGINE_VERSION}")
else()
  set(NIVRO_ENGINE_SUFFIX "-without-engine")
  message(STATUS "Downloads carry no engine: they are named ${NIVRO_ENGINE_SUFFIX}")
endif()

# The engine's file for install rules, once the targets exist; empty without one.
function(nivro_engine_file out)
  if(NIVRO_ENGINE_TARGET)
    if(NOT TARGET ${NIVRO_ENGINE_TARGET})
      message(FATAL_ERROR "NIVRO_ENGINE_TARGET: no target ${NIVRO_ENGINE_TARGET} in this build")
    endif()
    set(${out} "$<TARGET_FILE:${NIVRO_ENGINE_TARGET}>" PARENT_SCOPE)
  else()
    set(${out} "${NIVRO_ENGINE}" PARENT_SCOPE)
  endif()
endfunction()

# Puts the stand-in engine into the program folder under the engine's name, so that a
# development build can connect without the real engine. A real engine dropped there
# by hand is never overwritten: a marker remembers the hash of the copy we placed.
if(NOT NIVRO_BUILD_DEV_TOOLS)
  return()
endif()
if(NOT TARGET nivro-standin-engine OR NOT TARGET nivro)
  message(STATUS "devservice: stand-in engine or program not in this build; no engine placed")
  return()
endif()

add_custom_target(nivro-dev-engine ALL
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE=$<TARGET_FILE:nivro-standin-engine>
    -DFOLDER=$<TARGET_FILE_DIR:nivro>
    -DNAME=${NIVRO_ENGINE_IMAGE}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/place_engine.cmake
  DEPENDS nivro-standin-engine nivro
  COMMENT "Placing the stand-in engine beside nivro"
  VERBATIM)

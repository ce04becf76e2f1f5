# Build-time settings compiled into the program.
set(NIVRO_SERVICE_BASE_URL "https://${NIVRO_SERVICE_HOST}/api/nivro")
set(NIVRO_SERVICE_ORIGIN "https://${NIVRO_SERVICE_HOST}")
if(WIN32)
  set(NIVRO_ENGINE_IMAGE "sing-box.exe")
else()
  set(NIVRO_ENGINE_IMAGE "sing-box")
endif()
configure_file(${CMAKE_SOURCE_DIR}/src/core/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/build_config.h @ONLY)

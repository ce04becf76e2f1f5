# The host's header-only nlohmann_json for the cross-build. The host package's own
# target would add /usr/include, whose C library headers shadow mingw's; this one
# exposes the nlohmann folder alone.
include(${CMAKE_CURRENT_LIST_DIR}/nlohmann_jsonConfigVersion.cmake)
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_nlohmann_stage ${CMAKE_BINARY_DIR}/mingw-include)
  if(NOT EXISTS ${_nlohmann_stage}/nlohmann)
    file(MAKE_DIRECTORY ${_nlohmann_stage})
    file(CREATE_LINK /usr/include/nlohmann ${_nlohmann_stage}/nlohmann SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_nlohmann_stage})
endif()
set(nlohmann_json_FOUND TRUE)

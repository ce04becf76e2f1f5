# The version of the host's package, whatever Debian ships.
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake)

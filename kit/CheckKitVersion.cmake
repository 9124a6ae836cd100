# Fails when the kit's headers (comment lines aside) no longer match the hash recorded for the kit
# version: a plugin built against the old headers would then load into a host that lays out its
# types otherwise.
# cmake -DSOURCE_DIR=... -DHEADERS=a.h;b.h -P CheckKitVersion.cmake
set(record ${SOURCE_DIR}/kit/kit-version.txt)
file(STRINGS ${SOURCE_DIR}/core/MVLPluginEntry.h version_line
     REGEX "^#define MAVREL_KIT_VERSION [0-9]+$")
string(REGEX REPLACE ".* " "" version "${version_line}")
set(text "")
foreach(header IN LISTS HEADERS)
  file(READ ${SOURCE_DIR}/${header} content)
  # Lines that are only comments change no plugin's build.
  string(REGEX REPLACE "\n[ \t]*//[^\n]*" "" content "\n${content}")
  string(APPEND text "${header}${content}")
endforeach()
string(SHA256 hash "${text}")
file(STRINGS ${record} recorded_version REGEX "^version ")
file(STRINGS ${record} recorded_hash REGEX "^headers ")
string(REPLACE "version " "" recorded_version "${recorded_version}")
string(REPLACE "headers " "" recorded_hash "${recorded_hash}")
if(NOT hash STREQUAL recorded_hash)
  message(FATAL_ERROR
    "The plugin kit's headers changed. Plugins built against the old ones must not load: raise "
    "MAVREL_KIT_VERSION in core/MVLPluginEntry.h (now ${version}) and write the new version and "
    "this hash into kit/kit-version.txt:\n  version <new version>\n  headers ${hash}")
endif()
if(NOT version STREQUAL recorded_version)
  message(FATAL_ERROR
    "MAVREL_KIT_VERSION in core/MVLPluginEntry.h is ${version} but kit/kit-version.txt records "
    "${recorded_version}: write 'version ${version}' there.")
endif()
message(STATUS "Plugin kit version ${version}, headers ${hash}")

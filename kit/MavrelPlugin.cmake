# mavrel_add_plugin(TARGET [VERSION version] SOURCES sources...) -- a plugin library
# lib<TARGET>.so for Mavrel hosts of this kit: a module that the host loads and whose kit
# symbols the host resolves, with the plugin's version in its entry point (default: the
# project's version).
function(mavrel_add_plugin target)
  cmake_parse_arguments(ARG "" "VERSION" "SOURCES" ${ARGN})
  if(NOT ARG_VERSION)
    set(ARG_VERSION "${PROJECT_VERSION}")
  endif()
  if(NOT ARG_VERSION)
    set(ARG_VERSION 0)
  endif()
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE Mavrel::plugin)
  target_compile_definitions(${target} PRIVATE MAVREL_PLUGIN_VERSION="${ARG_VERSION}")
  # GCC makes inline statics process-wide unique symbols, which would join the statics of two
  # plugin libraries; without, each library keeps its own.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  # Only the entry point is the library's to export; everything else it uses is the host's.
  set_target_properties(${target} PROPERTIES
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

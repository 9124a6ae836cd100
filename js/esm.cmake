# The page library as standard modules, made from the classic scripts in <build>/js so that there
# is one source: esm/lib/ holds each classic script run once as a module, after the library's core
# (a script's own `this` is the global object there, as it is for a <script> tag); esm/<name>.js is
# the page module "mavrel/<name>" as its default export, with the functions and classes of a
# module whose declarations are a plain namespace also as named exports (values it may replace,
# such as capture's supported modes, stay on the default export, which is live); esm/index.js
# gathers them. The declarations beside them come from js/mavrel.d.ts's MavrelModules, which names
# each module's type, so a module without types is a configure error rather than an untyped export.
# package.json makes the folder an npm package of both forms.

# Writes only when the text differs, so that a configure run does not touch unchanged files.
function(mavrel_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

# The names a declaration file exports, of the kinds given ("function|class").
function(mavrel_declared_names out file kinds)
  file(READ ${file} text)
  string(REGEX MATCHALL "\nexport (declare )?(${kinds}) [A-Za-z0-9_$]+" found "\n${text}")
  set(names)
  foreach(match IN LISTS found)
    string(REGEX REPLACE ".* ([A-Za-z0-9_$]+)$" "\\1" name "${match}")
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(mavrel_generate_page_modules library version)
  set(esm ${library}/esm)
  file(MAKE_DIRECTORY ${esm}/lib)
  file(READ ${library}/mavrel.d.ts declarations)

  file(GLOB scripts RELATIVE ${library} ${library}/mavrel*.js)
  list(REMOVE_ITEM scripts mavrel.js)
  list(PREPEND scripts mavrel.js)
  set(names)
  foreach(script IN LISTS scripts)
    file(READ ${library}/${script} source)
    set(needs "import './mavrel.js';\n")
    if(script STREQUAL "mavrel.js")
      set(needs "")
    endif()
    mavrel_write_if_changed(${esm}/lib/${script}
      "// Made from ${script} by the build.\n${needs}(function () {\n${source}}).call(globalThis);\n")

    string(REGEX MATCHALL "define\\('mavrel/[a-z]+'" defined "${source}")
    foreach(definition IN LISTS defined)
      string(REGEX REPLACE "define\\('mavrel/([a-z]+)'" "\\1" name "${definition}")
      if(NOT declarations MATCHES "\n  'mavrel/${name}': ([^;\n]*);")
        message(FATAL_ERROR "js/${script} defines mavrel/${name}, which js/mavrel.d.ts's "
                            "MavrelModules does not declare")
      endif()
      mavrel_generate_page_module(${esm} ${library} ${script} ${name} "${CMAKE_MATCH_1}")
      list(APPEND names ${name})
    endforeach()
  endforeach()

  mavrel_generate_entry(${esm} "${names}")
  mavrel_generate_package_json(${library} ${version} "${names}")
  set(MAVREL_PAGE_MODULE_NAMES ${names} PARENT_SCOPE)
endfunction()

# esm/<name>.js and its declarations; `type` is the module's type in MavrelModules.
function(mavrel_generate_page_module esm library script name type)
  set(header "// The page module \"mavrel/${name}\", made from ${script} by the build.\n")
  set(values)
  set(types)
  if(type MATCHES "import\\('\\./([a-z-]+)\\.js'\\)")
    set(declared ${library}/${CMAKE_MATCH_1}.d.ts)
    set(from "'../${CMAKE_MATCH_1}.js'")
    if(type MATCHES "^typeof import\\('[^']*'\\)$")
      mavrel_declared_names(values ${declared} "function|class")
    endif()
    mavrel_declared_names(types ${declared} "interface|type|class")
    list(REMOVE_ITEM types ${values})
  endif()

  set(js "${header}import './lib/${script}';\n\n")
  string(APPEND js "const pageModule = globalThis.mavrel.require('mavrel/${name}');\n")
  string(APPEND js "export default pageModule;\n")
  set(dts "${header}/// <reference path=\"../mavrel.d.ts\" />\n\n")
  string(APPEND dts "declare const pageModule: MavrelModules['mavrel/${name}'];\n")
  string(APPEND dts "export default pageModule;\n")
  if(values)
    list(JOIN values ", " joined)
    string(APPEND js "export const { ${joined} } = pageModule;\n")
    string(APPEND dts "export { ${joined} } from ${from};\n")
  endif()
  if(types)
    list(JOIN types ", " joined)
    string(APPEND dts "export type { ${joined} } from ${from};\n")
  endif()
  mavrel_write_if_changed(${esm}/${name}.js "${js}")
  mavrel_write_if_changed(${esm}/${name}.d.ts "${dts}")
endfunction()

# The entry module: the global `mavrel` as default export and every page module by its name,
# except "mavrel/test", whose `test` would read as the function it exports (test pages import it
# from "mavrel/test").
function(mavrel_generate_entry esm names)
  set(header "// The page library's entry module, made by the build.\n")
  set(js "${header}import './lib/mavrel.js';\n\n")
  string(APPEND js "const mavrel = globalThis.mavrel;\n")
  string(APPEND js "export default mavrel;\nexport { mavrel };\n")
  string(APPEND js "export const CancelError = mavrel.CancelError;\n")
  set(dts "${header}/// <reference path=\"../mavrel.d.ts\" />\n\n")
  string(APPEND dts "declare const mavrel: Mavrel;\n")
  string(APPEND dts "export default mavrel;\nexport { mavrel };\n")
  string(APPEND dts "export declare const CancelError: MavrelCancelErrorConstructor;\n")
  string(APPEND dts "export type CancelError = MavrelCancelError;\n")
  foreach(name IN LISTS names)
    if(NOT name STREQUAL "test")
      string(APPEND js "export { default as ${name} } from './${name}.js';\n")
      string(APPEND dts "export { default as ${name} } from './${name}.js';\n")
    endif()
  endforeach()
  mavrel_write_if_changed(${esm}/index.js "${js}")
  mavrel_write_if_changed(${esm}/index.d.ts "${dts}")
endfunction()

# Each module as "mavrel/<name>" and "mavrel/<name>.js". typesVersions serves the same paths to
# TypeScript's older resolution, which does not read "exports".
function(mavrel_generate_package_json library version names)
  set(exports "    \".\": { \"types\": \"./esm/index.d.ts\", \"import\": \"./esm/index.js\" }")
  foreach(name IN LISTS names)
    foreach(path IN ITEMS ${name} ${name}.js)
      string(APPEND exports ",\n    \"./${path}\": { \"types\": \"./esm/${name}.d.ts\", "
                            "\"import\": \"./esm/${name}.js\" }")
    endforeach()
  endforeach()
  string(APPEND exports ",\n    \"./package.json\": \"./package.json\"")
  mavrel_write_if_changed(${library}/package.json "{
  \"name\": \"mavrel\",
  \"version\": \"${version}\",
  \"description\": \"The page library of the Mavrel host, as ES modules with types and as classic scripts\",
  \"type\": \"module\",
  \"types\": \"./esm/index.d.ts\",
  \"module\": \"./esm/index.js\",
  \"exports\": {
${exports}
  },
  \"typesVersions\": { \"*\": { \"esm/*\": [\"esm/*\"], \"*\": [\"esm/*\"] } },
  \"sideEffects\": [\"./esm/lib/*.js\", \"./*.js\"],
  \"files\": [\"*.js\", \"*.d.ts\", \"esm/\"]
}
")
endfunction()

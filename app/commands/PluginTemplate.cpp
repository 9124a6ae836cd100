/*
 * Builds the files of a new plugin project in memory: pluginProjectFiles pairs each path with a
 * template, and filled puts the project's names in place of the @...@ fields. One service name
 * yields the class, the library target and the page module, and the C++ source, CMakeLists.txt,
 * config.xml and JavaScript find each other by those texts alone, so a name changed in one
 * template has to change in the others. pageModuleOfLibrary goes the other way, from a library's
 * path to its page module. The result is a list of relative paths and texts, left to the caller to
 * write.
 */
#include "app/commands/PluginTemplate.h"

#include <string_view>

#include "app/commands/CreateCommand.h"
#include "base/Text.h"

namespace mavrel {
namespace {

// The target name decides the library's file name, which kConfigXml and kReadme repeat as
// build/lib@STEM@.so. ${PROJECT_VERSION} is left for CMake to expand, since filled replaces the
// @...@ fields alone. As in the other raw literals here, a closing parenthesis directly followed
// by a double quote would end the text early.
constexpr std::string_view kCMakeLists = R"(cmake_minimum_required(VERSION 3.25)
project(@STEM@ VERSION 0.1.0 LANGUAGES CXX)

# The library is what an app ships: optimised unless asked otherwise.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
endif()

# The kit of the mavrel that made this project; CMAKE_PREFIX_PATH or Mavrel_DIR choose another.
find_package(Mavrel REQUIRED HINTS "@KIT_PREFIX@")

# build/lib@STEM@.so: config.xml names it for the project's own tests, and
# `mavrel plugin add APP .` copies it into an app. The version is what `mavrel plugin list` shows.
mavrel_add_plugin(@STEM@ VERSION ${PROJECT_VERSION} SOURCES src/@CLASS@.cpp)
)";

// The name given to registerClass must equal the ios-package value in kConfigXml, and the two
// action names must equal those that kPageModule passes to exec. echoLater copies the argument and
// the callback id into its lambda because the command is a reference that the background work may
// outlive.
constexpr std::string_view kPluginSource =
    R"(// The @SERVICE@ plugin: `echo` answers its first argument, `echoLater` answers it from a
// background thread.
#include <mavrel/Plugin.h>

namespace {

using namespace mavrel;

class @CLASS@ final : public MVLPlugin {
 public:
  explicit @CLASS@(WebView* webView) : MVLPlugin(webView) {
    addAction("echo", &@CLASS@::echo);
    addAction("echoLater", &@CLASS@::echoLater);
  }

  std::string_view className() const override { return "@CLASS@"; }

  void echo(const MVLInvokedUrlCommand& command) {
    sendPluginResult(MVLPluginResult(MVLCommandStatus::OK, command.argumentAtIndex(0)),
                     command.callbackIdText());
  }

  // Slow work leaves the main thread, which draws the page; the delegate takes results from any
  // thread. The work keeps the delegate, not the plugin, which may be gone when it ends.
  void echoLater(const MVLInvokedUrlCommand& command) {
    const auto delegate = commandDelegate();
    if (!delegate) {
      return;
    }
    delegate->runInBackground(
        [delegate, value = command.argumentAtIndex(0), callbackId = command.callbackIdText()] {
          delegate->sendPluginResult(MVLPluginResult(MVLCommandStatus::OK, value), callbackId);
        });
  }
};

}  // namespace

MAVREL_PLUGIN_ENTRY([](mavrel::MVLPluginRegistrar& registrar) {
  registrar.registerClass<@CLASS@>("@CLASS@");
})
)";

// The inner call function picks the style by its success argument: with a function there it
// returns null and answers through the callbacks, otherwise it makes a Promise and replaces both
// callbacks, even an error callback that was given. Rejections that are no Error are wrapped in
// one. The service passed to exec has to match the feature name in kConfigXml.
constexpr std::string_view kPageModule =
    R"(// The page side of the @SERVICE@ plugin. Load after mavrel.js.
//
//   var plugin = mavrel.require('@STEM@');
//   plugin.echo('hi', function (answer) { ... }, function (error) { ... });
//   plugin.echoLater('hi').then(function (answer) { ... });   // no callbacks: a Promise
(function (global) {
  'use strict';

  global.mavrel.define('@STEM@', function (require, exports, module) {
    var exec = require('mavrel/exec');

    function call(action, args, success, error) {
      var promise = null;
      if (typeof success !== 'function') {
        promise = new Promise(function (resolve, reject) {
          success = resolve;
          error = function (reason) {
            reject(reason instanceof Error ? reason : new Error(String(reason)));
          };
        });
      }
      exec(success, typeof error === 'function' ? error : null, '@SERVICE@', action, args);
      return promise;
    }

    module.exports = {
      echo: function (value, success, error) { return call('echo', [value], success, error); },
      echoLater: function (value, success, error) {
        return call('echoLater', [value], success, error);
      }
    };
  });
})(typeof window !== 'undefined' ? window : this);
)";

// The two overloads of each function mirror the two styles of call in kPageModule: null with a
// success callback, a Promise without. A new action needs its declaration here as well as its
// export there.
constexpr std::string_view kTypes = R"(// Types of the page module "@STEM@" (www/@STEM@.js):
//   const plugin = mavrel.require('@STEM@') as typeof import('./@STEM@');

/** Answers `value` as it came. */
export declare function echo<T>(value: T, success: (answer: T) => void,
                                error?: (error: unknown) => void): null;
export declare function echo<T>(value: T): Promise<T>;

/** Answers `value` from a background thread of the host. */
export declare function echoLater<T>(value: T, success: (answer: T) => void,
                                     error?: (error: unknown) => void): null;
export declare function echoLater<T>(value: T): Promise<T>;
)";

// The tests cover both styles of call, echo through the Promise and echoLater through callbacks.
// mavrel.js has to load before the plugin's module, which calls mavrel.define as soon as it runs.
constexpr std::string_view kTestPage = R"(<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <title>@SERVICE@ tests</title>
</head>
<body>
  <script src="mavrel.js"></script>
  <script src="@STEM@.js"></script>
  <script>
    var t = mavrel.require('mavrel/test');
    var plugin = mavrel.require('@STEM@');

    t.test('@SERVICE@.echo answers its argument', function () {
      return plugin.echo({ text: 'hello', count: 7 }).then(function (answer) {
        t.assertEqual(answer, { text: 'hello', count: 7 });
      });
    });

    t.test('@SERVICE@.echoLater answers from a background thread', function () {
      return new Promise(function (resolve, reject) {
        plugin.echoLater('later', resolve, reject);
      }).then(function (answer) {
        t.assertEqual(answer, 'later');
      });
    });
  </script>
</body>
</html>
)";

// The plugin is called after deviceready, and a headless run closes its window once the answer has
// arrived, so that it can end by itself.
constexpr std::string_view kIndexPage = R"(<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <title>@SERVICE@</title>
</head>
<body>
  <p id="answer">Waiting for deviceready…</p>
  <script src="mavrel.js"></script>
  <script src="@STEM@.js"></script>
  <script>
    document.addEventListener('deviceready', function () {
      mavrel.require('@STEM@').echo('@SERVICE@ answers').then(function (answer) {
        document.getElementById('answer').textContent = answer;
        console.log(answer);
        if (/Headless/.test(navigator.userAgent)) {
          window.close();
        }
      });
    });
  </script>
</body>
</html>
)";

// The project is also an app of its own, whose config.xml names the freshly built library, so
// `mavrel test .` runs the plugin's tests without another app.
constexpr std::string_view kConfigXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<widget id="@ID@" version="0.1.0">
  <name>@SERVICE@</name>
  <content src="index.html" />
  <feature name="Console">
    <param name="ios-package" value="MVLLogger" />
  </feature>
  <feature name="@SERVICE@">
    <param name="ios-package" value="@CLASS@" />
    <param name="library" value="build/lib@STEM@.so" />
  </feature>
</widget>
)";

// Takes its identifier and name from the same fields as kConfigXml, so the two files of a new
// project agree.
constexpr std::string_view kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>@ID@</string>
  <key>CFBundleDisplayName</key>
  <string>@SERVICE@</string>
</dict>
</plist>
)";

// The commands and paths described here follow the other templates, so a changed file name or
// action needs a change here too.
constexpr std::string_view kReadme = R"(# @SERVICE@

A Mavrel plugin: `src/@CLASS@.cpp` (the native side, built against the Mavrel plugin kit) and
`www/@STEM@.js` (the page side, with its types in `www/@STEM@.d.ts`). A plugin is native code
that runs inside the host with all the rights of the app that loads it.

    cmake -S . -B build && cmake --build build   # build/lib@STEM@.so
    mavrel test .                                # www/test.html calls echo and echoLater
    mavrel plugin add path/to/app .              # copies the library and the page module
    mavrel plugin remove path/to/app @SERVICE@

The folder is an app of its own for the tests: its config.xml names `build/lib@STEM@.so`. Pages
of an app load the module after `mavrel.js` with `<script src="@STEM@.js"></script>`. The
version `mavrel plugin list` shows is the one of `project()` in CMakeLists.txt.
)";

// Fills the fields of one template. The service name goes in as it is, into C++, CMake,
// JavaScript, XML and HTML alike, so the caller must pass one that suits them all, for instance
// one that still forms a C++ class name with "Plugin" behind it.
std::string filled(std::string_view text, const PluginProjectOptions& options) {
  const auto prefix = options.kitPrefix.string();
  std::string cmakePath;
  // The prefix lands inside a quoted CMake argument, where a double quote would end the text, a
  // dollar sign could start a variable reference and a backslash starts an escape. A prefix of
  // /opt/a$b is written as /opt/a\$b.
  for (const char c : prefix) {
    if (c == '\\' || c == '"' || c == '$') {
      cmakePath += '\\';
    }
    cmakePath += c;
  }
  // For the service "Greeter" the class is GreeterPlugin and the stem greeter, so lib@STEM@.so
  // becomes libgreeter.so. The identifier is escaped for XML because @ID@ stands in config.xml and
  // Info.plist alone.
  const std::pair<std::string_view, std::string> fields[] = {
      {"@SERVICE@", options.service},
      {"@CLASS@", pluginClassName(options.service)},
      {"@STEM@", pluginStem(options.service)},
      {"@ID@", escapeXml(options.identifier)},
      {"@KIT_PREFIX@", cmakePath},
  };
  std::string result(text);
  for (const auto& [field, value] : fields) {
    // The search goes on behind the inserted value, not at its start, so a value that holds its
    // own field name cannot make the loop run forever.
    for (auto at = result.find(field); at != std::string::npos;
         at = result.find(field, at + value.size())) {
      result.replace(at, field.size(), value);
    }
  }
  return result;
}

}  // namespace

std::string pluginClassName(const std::string& service) {
  return service + "Plugin";
}

// Services that differ only in the case of ASCII letters get the same stem, and with it the same
// library and page module names.
std::string pluginStem(const std::string& service) {
  return asciiLowercase(service);
}

// Undoes the naming of the templates: the folder goes first, then "lib" and ".so", each only if
// present. A plain "greeter" therefore also gives "greeter.js", while "libgreeter.so.1" keeps its
// ending and gives "greeter.so.1.js".
std::string pageModuleOfLibrary(std::string_view library) {
  auto name = std::filesystem::path(library).filename().string();
  if (name.starts_with("lib")) {
    name.erase(0, 3);
  }
  if (name.ends_with(".so")) {
    name.erase(name.size() - 3);
  }
  return name + ".js";
}

std::vector<ProjectFile> pluginProjectFiles(const PluginProjectOptions& options) {
  const auto stem = pluginStem(options.service);
  const auto className = pluginClassName(options.service);
  // The file names are built from the same two helpers that filled uses, so the paths match the
  // names inside the texts: src/GreeterPlugin.cpp is the source that CMakeLists.txt lists for
  // "Greeter".
  const std::pair<std::string, std::string_view> files[] = {
      {"CMakeLists.txt", kCMakeLists},
      {"src/" + className + ".cpp", kPluginSource},
      {"www/" + stem + ".js", kPageModule},
      {"www/" + stem + ".d.ts", kTypes},
      {"www/test.html", kTestPage},
      {"www/index.html", kIndexPage},
      {"config.xml", kConfigXml},
      {"Info.plist", kInfoPlist},
      {"README.md", kReadme},
      {".gitignore", "build/\n"},
  };
  std::vector<ProjectFile> project;
  // Each text passes through filled, also those without fields such as .gitignore, which come out
  // unchanged.
  for (const auto& [path, text] : files) {
    project.push_back({path, filled(text, options)});
  }
  return project;
}

}  // namespace mavrel

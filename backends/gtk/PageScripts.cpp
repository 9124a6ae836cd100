/*
 * Produces three pieces of page JavaScript as text: console and error forwarding, the top frame's
 * message channel, and a wrapper that runs a batch of scripts. The latter two are fmt templates
 * that splice in kScriptRunner, which has to bring the mvlRun and mvlText helpers used there. In
 * those templates a literal brace is doubled and a bare {} takes an argument; the console script
 * is returned as it stands, with single braces.
 */
#include "backends/gtk/PageScripts.h"

#include <fmt/format.h>

#include "base/ScriptRunner.h"

namespace mavrel {
std::string_view consoleScript() {
  return R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var sink = handlers && handlers.mavrelConsole;
  if (!sink) {
    return;
  }
  var post = Object.getPrototypeOf(sink).postMessage;
  function describe(value) {
    try {
      if (typeof value === 'string') return value;
      if (value instanceof Error) return String(value);
      if (typeof value === 'object' && value !== null) {
        var json = JSON.stringify(value);
        if (json !== undefined) return json;
      }
      return String(value);
    } catch (error) {
      return Object.prototype.toString.call(value);
    }
  }
  function send(level, text) {
    try {
      post.call(sink, level + text);
    } catch (error) {
    }
  }
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (name, level) {
    var original = console[name];
    console[name] = function () {
      send(level, Array.prototype.map.call(arguments, describe).join(' '));
      if (original) {
        return original.apply(console, arguments);
      }
    };
  });
  var errors = handlers.mavrelError;
  function report(kind, error, message, file, line, column) {
    var stack = '';
    try {
      if (error instanceof Error && typeof error.stack === 'string') stack = error.stack;
    } catch (ignored) {
    }
    if (!file && stack) {
      // A rejection carries no place of its own: its error's innermost frame is the place.
      var place = /^(?:[^@\n]*@)?(.*):(\d+):(\d+)$/m.exec(stack);
      if (place) {
        file = place[1];
        line = Number(place[2]);
        column = Number(place[3]);
      }
    }
    var text = JSON.stringify({ kind: kind, message: message, file: file || '', line: line || 0,
                                column: column || 0, stack: stack });
    try {
      if (errors) {
        Object.getPrototypeOf(errors).postMessage.call(errors, text);
        return;
      }
    } catch (ignored) {
    }
    send(3, message + (file ? ' at ' + file + ':' + line : ''));
  }
  window.addEventListener('error', function (event) {
    report('error', event.error, event.error ? describe(event.error) : event.message,
           event.filename, event.lineno, event.colno);
  });
  window.addEventListener('unhandledrejection', function (event) {
    report('rejection', event.reason, describe(event.reason));
  });
})();)JS";
}

// The letter after the secret tells the messages apart. A reply such as [7,"x","y"] is split into
// id 7 and two scripts; the finally block answers even if mvlRun throws, then with the id alone.
// Because postMessage is replaced on the prototype, the check of `this` passes calls on other
// handlers through unchanged. The secret lands unescaped between single quotes, so it must hold no
// quote, backslash or line break.
std::string topFrameScript(std::string_view secret) {
  return fmt::format(R"JS((function (secret) {{
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var host = handlers && handlers.mavrelHost;
  if (!host) {{
    return;
  }}
  var messenger = handlers.mavrel;
  var prototype = Object.getPrototypeOf(host);
  var post = prototype.postMessage;
  {}
  function send(kind, body) {{
    var reply = post.call(messenger, secret + kind + body);
    if (reply && typeof reply.then === 'function') {{
      reply.then(answer, function () {{}});
    }}
  }}
  function answer(reply) {{
    if (!reply) {{
      return;
    }}
    var scripts = JSON.parse(reply);
    var id = scripts.shift();
    var answers = [];
    try {{
      answers = mvlRun(scripts);
    }} finally {{
      send('A', JSON.stringify([id].concat(answers)));
    }}
  }}
  if (messenger) {{
    Object.defineProperty(prototype, 'postMessage', {{
      value: function (message) {{
        if (this !== messenger) {{
          return post.apply(this, arguments);
        }}
        send('B', mvlText(message));
      }},
      writable: true,
      configurable: true
    }});
  }}
  window.close = function () {{
    post.call(host, secret + 'C');
  }};
  document.addEventListener('deviceready', function () {{
    post.call(host, secret + 'R');
  }}, false);
}})('{}');)JS",
                     kScriptRunner, secret);
}

// The list is pasted in as an array literal, so scriptsJson must be a valid JavaScript expression
// such as ["1+1","f()"].
std::string combinedScript(const std::string& scriptsJson) {
  return fmt::format("(function () {{ {}\n return JSON.stringify(mvlRun({})); }})()", kScriptRunner,
                     scriptsJson);
}

}  // namespace mavrel

#pragma once

#include <string_view>

namespace mavrel {

/// Page script declaring `mvlRun(scripts)`, which runs the scripts in order in one evaluation and
/// answers the list of their answer texts: a string as is, undefined and null as the empty text,
/// the empty text for a script that threw, and null for one the page's policy refused `eval`.
/// Both the host's evaluations through WebKit and the fast lane's run batches with it.
// A result's callback is the call the host makes most; read as JSON it skips compiling a script.
inline constexpr std::string_view kScriptRunner = R"JS(
  function mvlText(value) { return value === undefined || value === null ? '' : String(value); }
  var mvlCallback = /^mavrel\.require\('mavrel\/exec'\)\.nativeCallback\('([A-Za-z0-9._-]{1,100})',(-?[0-9]+),([\s\S]*),([01])\)$/;
  function mvlRunOne(script) {
    var call = mvlCallback.exec(script);
    if (call) {
      var message;
      try {
        message = JSON.parse(call[3]);
      } catch (error) {
        call = null;
      }
      if (call) {
        return mavrel.require('mavrel/exec').nativeCallback(call[1], Number(call[2]), message,
          Number(call[4]));
      }
    }
    return (0, eval)(script);
  }
  function mvlRun(scripts) {
    var answers = [];
    for (var i = 0; i < scripts.length; i++) {
      try {
        answers.push(mvlText(mvlRunOne(scripts[i])));
      } catch (error) {
        answers.push(error instanceof EvalError ? null : '');
      }
    }
    return answers;
  })JS";

}  // namespace mavrel

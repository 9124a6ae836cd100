// The page side of the battery plugin ("Battery"). Load after mavrel.js.
//
//   var battery = mavrel.require('mavrel/battery');
//   battery.start(function (status) { status.level, status.isPlugged });   // now, then changes
//   battery.stop();                                                       // a last status
//
// Each status is also fired as the window event "batterystatus".
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/battery', function (require, exports, module) {
    var exec = require('mavrel/exec');
    var SERVICE = 'Battery';

    // `level` is in percent, null when unknown.
    function start(listener, error) {
      exec(function (status) {
        if (typeof listener === 'function') {
          listener(status);
        }
        global.mavrel.fireWindowEvent('batterystatus', status);
      }, typeof error === 'function' ? error : null, SERVICE, 'start', []);
    }

    function stop() {
      exec(null, null, SERVICE, 'stop', []);
    }

    module.exports = { start: start, stop: stop };
  });
})(typeof window !== 'undefined' ? window : this);

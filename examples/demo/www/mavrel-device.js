// The page side of the device plugin ("Device"). Load after mavrel.js.
//
//   mavrel.require('mavrel/device').getInfo(function (info) { ... });   // or getInfo().then(...)
//
// info: manufacturer, model, platform ("Linux"), version, uuid, mavrel.
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/device', function (require, exports, module) {
    var exec = require('mavrel/exec');

    function getInfo(success, error) {
      var promise = null;
      if (typeof success !== 'function') {
        promise = new Promise(function (resolve, reject) { success = resolve; error = reject; });
      }
      exec(success, typeof error === 'function' ? error : null, 'Device', 'getDeviceInfo', []);
      return promise;
    }

    module.exports = { getInfo: getInfo };
  });
})(typeof window !== 'undefined' ? window : this);

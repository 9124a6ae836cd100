// The page side of the barcode scanner plugin ("BarcodeScanner"). Load after mavrel.js.
//
//   var scanner = mavrel.require('mavrel/barcodescanner');
//   scanner.scan(function (result) {
//     if (result.cancelled) { ... } else { ... result.text, result.format ('QR_CODE', 'EAN_13' ...) }
//   }, function (message) { ... no camera, no permission, camera lost ... });
//
// A scan answers once: a code, a cancel (`cancelled` 1, `text` and `format` empty) or a failure.
// `cancelled` is the number 0 or 1, as the host sends it.
(function (global) {
  'use strict';

  function reportTo(failure, action) {
    return function (message) {
      if (typeof failure === 'function') {
        failure(message);
      } else {
        console.error('barcodescanner.' + action + ': ' + message);
      }
    };
  }

  global.mavrel.define('mavrel/barcodescanner', function (require, exports, module) {
    var exec = require('mavrel/exec');

    module.exports = {
      /** The names of the formats the scanner reads. */
      Format: {
        QR_CODE: 'QR_CODE', DATA_MATRIX: 'DATA_MATRIX', UPC_E: 'UPC_E', UPC_A: 'UPC_A',
        EAN_8: 'EAN_8', EAN_13: 'EAN_13', CODE_128: 'CODE_128', CODE_39: 'CODE_39', ITF: 'ITF'
      },
      scan: function (success, failure, overlay) {
        exec(typeof success === 'function' ? success : null, reportTo(failure, 'scan'),
             'BarcodeScanner', 'scan', overlay === undefined ? [] : [overlay]);
      },
      /** Not offered by this host: always fails. */
      encode: function (type, data, success, failure) {
        exec(typeof success === 'function' ? success : null, reportTo(failure, 'encode'),
             'BarcodeScanner', 'encode', [{type: type, data: data}]);
      }
    };
  });
})(this);

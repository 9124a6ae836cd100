// The page side of the barcode scanner plugin ("BarcodeScanner"). Load after mavrel.js.
//
//   var scanner = mavrel.require('mavrel/barcodescanner');
//   scanner.scan(function (result) {
//     if (result.cancelled) { ... } else { ... result.text, result.format ('QR_CODE', 'EAN_13' ...) }
//   }, function (message) { ... no camera, no permission, camera lost ... });
//
// A scan answers once: a code, a cancel (`cancelled` 1, `text` and `format` empty) or a failure.
// `cancelled` is the number 0 or 1, as the host sends it.
//
// Without callbacks a scan answers a Promise of the code, which rejects with mavrel.CancelError
// when the person cancels, or with an Error carrying the host's message:
//   var result = await scanner.scan();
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

    function noCallbacks(success, failure) {
      return typeof success !== 'function' && typeof failure !== 'function';
    }

    function call(action, args, success, failure) {
      if (noCallbacks(success, failure)) {
        return new Promise(function (resolve, reject) {
          exec(function (result) {
            if (result && result.cancelled) {
              reject(new global.mavrel.CancelError('The scan was cancelled.'));
              return;
            }
            resolve(result);
          }, function (message) { reject(new Error(String(message))); },
          'BarcodeScanner', action, args);
        });
      }
      exec(typeof success === 'function' ? success : null, reportTo(failure, action),
           'BarcodeScanner', action, args);
      return undefined;
    }

    module.exports = {
      /** The names of the formats the scanner reads. */
      Format: {
        QR_CODE: 'QR_CODE', DATA_MATRIX: 'DATA_MATRIX', UPC_E: 'UPC_E', UPC_A: 'UPC_A',
        EAN_8: 'EAN_8', EAN_13: 'EAN_13', CODE_128: 'CODE_128', CODE_39: 'CODE_39', ITF: 'ITF'
      },
      scan: function (success, failure, overlay) {
        return call('scan', overlay === undefined ? [] : [overlay], success, failure);
      },
      /** Not offered by this host: always fails. */
      encode: function (type, data, success, failure) {
        return call('encode', [{type: type, data: data}], success, failure);
      }
    };
  });
})(this);

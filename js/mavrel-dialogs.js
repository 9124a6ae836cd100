// The page side of the dialogs ("Notification") and vibration ("Vibration") plugins. Load after
// mavrel.js.
//
//   var notification = mavrel.require('mavrel/notification');
//   notification.alert('Saved.', function () { ... }, 'Title', 'OK');
//   notification.confirm('Delete?', function (button) { ... 1 or 2 ... }, 'Title', ['Yes', 'No']);
//   notification.prompt('Name?', function (result) { ... result.buttonIndex, result.input1 ... },
//                       'Title', ['OK', 'Cancel'], 'default text');
//   notification.beep(3);
//   mavrel.require('mavrel/vibration').vibrate(400);
//
// A dialog answers once, when a button is chosen. Each callback is optional; a call the host
// refuses (labels that are not text, an empty list) reports to `failure`, the argument after the
// last, or to the console. A dialog closed without an answer calls neither.
//
// Without callbacks a dialog answers a Promise of its answer, which rejects with an Error carrying
// the host's message, or with mavrel.CancelError when the dialog closed without an answer:
//   var button = await notification.confirm('Delete?');
(function (global) {
  'use strict';

  function reportTo(failure, action) {
    return function (message) {
      if (typeof failure === 'function') {
        failure(message);
      } else {
        console.error('notification.' + action + ': ' + message);
      }
    };
  }

  global.mavrel.define('mavrel/notification', function (require, exports, module) {
    var exec = require('mavrel/exec');

    function dialog(action, args, callback, failure) {
      if (typeof callback !== 'function' && typeof failure !== 'function') {
        return new Promise(function (resolve, reject) {
          exec(resolve, function (message) { reject(new Error(String(message))); },
               'Notification', action, args, function () {
                 reject(new global.mavrel.CancelError('The dialog was closed without an answer.'));
               });
        });
      }
      exec(typeof callback === 'function' ? callback : null, reportTo(failure, action),
           'Notification', action, args);
      return undefined;
    }

    module.exports = {
      alert: function (message, callback, title, buttonName, failure) {
        return dialog('alert', [message, title === undefined ? 'Alert' : title,
          buttonName === undefined ? 'OK' : buttonName], callback, failure);
      },
      confirm: function (message, callback, title, buttonLabels, failure) {
        return dialog('confirm', [message, title === undefined ? 'Confirm' : title,
          buttonLabels === undefined ? ['OK', 'Cancel'] : buttonLabels], callback, failure);
      },
      prompt: function (message, callback, title, buttonLabels, defaultText, failure) {
        return dialog('prompt', [message, title === undefined ? 'Prompt' : title,
          buttonLabels === undefined ? ['OK', 'Cancel'] : buttonLabels,
          defaultText === undefined ? '' : defaultText], callback, failure);
      },
      beep: function (count) {
        exec(null, null, 'Notification', 'beep', [count === undefined ? 1 : count]);
      }
    };
  });

  global.mavrel.define('mavrel/vibration', function (require, exports, module) {
    var exec = require('mavrel/exec');
    module.exports = {
      vibrate: function (milliseconds) {
        exec(null, null, 'Vibration', 'vibrate', milliseconds === undefined ? [] : [milliseconds]);
      }
    };
  });
})(this);

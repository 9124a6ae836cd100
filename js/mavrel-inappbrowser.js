// The page side of the in-app browser plugin ("InAppBrowser"). Load after mavrel.js.
//
//   var iab = mavrel.require('mavrel/inappbrowser');
//   var ref = iab.open('https://example.org/', '_blank', 'location=no,toolbar=yes');
//   ref.addEventListener('loadstop', function (event) { ... event.url ... });
//   ref.executeScript({ code: 'document.title' }, function (values) { ... values[0] ... });
//   ref.insertCSS({ code: 'body { color: red }' }, function () { ... });
//   ref.close();
//
// Events: loadstart, loadstop, loaderror (with code and message) and exit. Targets: "_self" (the
// app's own web view, for the app's own pages and the web pages the whitelist admits; anything
// else opens in the in-app browser), "_system" (another application) or any other name (the
// in-app browser). Only one browser exists: opening again reuses it.
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/inappbrowser', function (require, exports, module) {
    var exec = require('mavrel/exec');
    var types = ['loadstart', 'loadstop', 'loaderror', 'exit'];

    function InAppBrowserRef() {
      this._listeners = {};
      var self = this;
      types.forEach(function (type) { self._listeners[type] = []; });
    }

    InAppBrowserRef.prototype._fire = function (event) {
      var listeners = event && this._listeners[event.type];
      if (!listeners) {
        return;
      }
      listeners.slice().forEach(function (listener) { listener.call(null, event); });
    };
    InAppBrowserRef.prototype.addEventListener = function (type, listener) {
      if (this._listeners[type] && typeof listener === 'function') {
        this._listeners[type].push(listener);
      }
    };
    InAppBrowserRef.prototype.removeEventListener = function (type, listener) {
      var listeners = this._listeners[type] || [];
      var at = listeners.indexOf(listener);
      if (at >= 0) {
        listeners.splice(at, 1);
      }
    };
    InAppBrowserRef.prototype.close = function () {
      exec(null, null, 'InAppBrowser', 'close', []);
    };
    InAppBrowserRef.prototype.show = function () {
      exec(null, null, 'InAppBrowser', 'show', []);
    };
    // Without a callback: a Promise of the answer.
    function inject(kind, details, callback) {
      var code = details && typeof details.code === 'string';
      var action = 'inject' + kind + (code ? 'Code' : 'File');
      var source = code ? details.code : String(details && details.file);
      if (typeof callback !== 'function') {
        return new Promise(function (resolve) {
          exec(resolve, null, 'InAppBrowser', action, [source]);
        });
      }
      exec(callback, null, 'InAppBrowser', action, [source]);
      return undefined;
    }
    // The callback receives a list holding the script's value.
    InAppBrowserRef.prototype.executeScript = function (details, callback) {
      return inject('Script', details, callback);
    };
    InAppBrowserRef.prototype.insertCSS = function (details, callback) {
      return inject('Style', details, callback);
    };

    module.exports = {
      open: function (url, target, options) {
        var ref = new InAppBrowserRef();
        var fire = function (event) { ref._fire(event); };
        exec(fire, fire, 'InAppBrowser', 'open',
             [String(url), target || '_self', options || '']);
        return ref;
      }
    };
  });
})(this);

// The page side of the network status plugin ("NetworkStatus"). Load after mavrel.js.
//
//   var network = mavrel.require('mavrel/network');
//   network.getConnectionInfo(function (type) { ... });   // now, then at every change
//   network.getConnectionInfo().then(function (type) { ... });   // now only
//
// Types: network.Connection values. A change to or from "none" also fires the document events
// "offline" and "online".
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/network', function (require, exports, module) {
    var exec = require('mavrel/exec');
    var Connection = { UNKNOWN: 'unknown', ETHERNET: 'ethernet', WIFI: 'wifi',
                       CELL: 'cellular', NONE: 'none' };
    var type = null;

    function heard(newType) {
      var was = type;
      type = newType;
      if (was !== null && (was === Connection.NONE) !== (type === Connection.NONE)) {
        global.mavrel.fireDocumentEvent(type === Connection.NONE ? 'offline' : 'online');
      }
    }

    // The host answers one callback at a time, so the module holds the only one and hands each
    // type to every listener of the page.
    var listeners = [];
    var waiting = [];
    var listening = false;

    function notify(callback, value) {
      try {
        callback(value);
      } catch (e) {
        console.error('Error in a network status callback: ' + e);
      }
    }

    function listen() {
      if (listening) {
        return;
      }
      listening = true;
      exec(function (newType) {
        heard(newType);
        waiting.splice(0).forEach(function (promise) { promise.resolve(newType); });
        listeners.slice().forEach(function (listener) { notify(listener.success, newType); });
      }, function (failure) {
        listening = false;
        waiting.splice(0).forEach(function (promise) { promise.reject(failure); });
        listeners.splice(0).forEach(function (listener) {
          if (listener.error) {
            notify(listener.error, failure);
          }
        });
      }, 'NetworkStatus', 'getConnectionInfo', []);
    }

    function getConnectionInfo(success, error) {
      var known = listening ? type : null;
      if (typeof success !== 'function') {
        return new Promise(function (resolve, reject) {
          if (known !== null) {
            resolve(known);
            return;
          }
          waiting.push({ resolve: resolve, reject: reject });
          listen();
        });
      }
      listeners.push({ success: success, error: typeof error === 'function' ? error : null });
      if (known !== null) {
        // Answers are never given inside the call.
        Promise.resolve().then(function () { notify(success, known); });
      }
      listen();
      return null;
    }

    module.exports = {
      Connection: Connection,
      getConnectionInfo: getConnectionInfo,
      type: function () { return type; }
    };
  });
})(typeof window !== 'undefined' ? window : this);

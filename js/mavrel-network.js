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

    function getConnectionInfo(success, error) {
      if (typeof success !== 'function') {
        return new Promise(function (resolve, reject) {
          var answered = false;
          exec(function (newType) {
            heard(newType);
            if (!answered) {
              answered = true;
              resolve(newType);
            }
          }, reject, 'NetworkStatus', 'getConnectionInfo', []);
        });
      }
      exec(function (newType) {
        heard(newType);
        success(newType);
      }, typeof error === 'function' ? error : null, 'NetworkStatus', 'getConnectionInfo', []);
      return null;
    }

    module.exports = {
      Connection: Connection,
      getConnectionInfo: getConnectionInfo,
      type: function () { return type; }
    };
  });
})(typeof window !== 'undefined' ? window : this);

// The page side of the compass plugin ("Compass"). Load after mavrel.js.
//
//   var compass = mavrel.require('mavrel/compass');
//   compass.getCurrentHeading(success, error);       // or compass.getCurrentHeading().then(...)
//   var id = compass.watchHeading(success, error, { frequency: 100 });   // polls
//   var id = compass.watchHeading(success, error, { filter: 5 });        // changes of 5 degrees
//   compass.clearWatch(id);
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/compass', function (require, exports, module) {
    var exec = require('mavrel/exec');
    var SERVICE = 'Compass';
    var nextWatchId = 0;
    var watches = {};

    function CompassError(code, message) {
      this.code = code;
      this.message = message || '';
    }
    CompassError.COMPASS_INTERNAL_ERR = 0;
    CompassError.COMPASS_NOT_SUPPORTED = 20;

    function toError(error) {
      return typeof error === 'number' ? new CompassError(error)
        : new CompassError(CompassError.COMPASS_INTERNAL_ERR, String(error));
    }

    function failWith(error, message) {
      setTimeout(function () {
        error(new CompassError(CompassError.COMPASS_INTERNAL_ERR, message));
      }, 0);
    }

    function getCurrentHeading(success, error) {
      var promise = null;
      if (typeof success !== 'function') {
        promise = new Promise(function (resolve, reject) { success = resolve; error = reject; });
      }
      var fail = typeof error === 'function' ? error : function () {};
      exec(success, function (code) { fail(toError(code)); }, SERVICE, 'getHeading', []);
      return promise;
    }

    function isDegrees(value) {
      return typeof value === 'number' && isFinite(value) && value >= 0;
    }

    // Answers the watch's id. With a filter the host reports each change of that many degrees;
    // otherwise the heading is read every `frequency` milliseconds (100 unless given).
    function watchHeading(success, error, options) {
      if (typeof success !== 'function') {
        throw new TypeError('watchHeading needs a success callback');
      }
      var fail = typeof error === 'function' ? error : function () {};
      var id = String(++nextWatchId);
      options = options || {};
      if (options.filter !== undefined) {
        if (!isDegrees(options.filter)) {
          failWith(fail, 'filter must be a number of degrees, not negative');
          return id;
        }
        // The host keeps one filter watch: a newer one replaces it.
        for (var other in watches) {
          if (watches[other].filter) {
            delete watches[other];
          }
        }
        watches[id] = { filter: true };
        exec(function (heading) {
          if (watches[id]) {
            success(heading);
          }
        }, function (code) {
          if (watches[id]) {
            fail(toError(code));
          }
        }, SERVICE, 'watchHeadingFilter', [{ filter: options.filter }]);
        return id;
      }
      var frequency = options.frequency === undefined ? 100 : options.frequency;
      if (!isDegrees(frequency)) {
        failWith(fail, 'frequency must be a number of milliseconds, not negative');
        return id;
      }
      var read = function () {
        exec(function (heading) {
          if (watches[id]) {
            success(heading);
          }
        }, function (code) {
          if (watches[id]) {
            fail(toError(code));
          }
        }, SERVICE, 'getHeading', []);
      };
      watches[id] = { timer: setInterval(read, frequency) };
      read();
      return id;
    }

    function clearWatch(id) {
      var watch = watches[String(id)];
      if (!watch) {
        return;
      }
      delete watches[String(id)];
      if (watch.filter) {
        exec(null, null, SERVICE, 'stopHeading', []);
      } else {
        clearInterval(watch.timer);
      }
    }

    module.exports = {
      CompassError: CompassError,
      getCurrentHeading: getCurrentHeading,
      watchHeading: watchHeading,
      clearWatch: clearWatch
    };
  });
})(typeof window !== 'undefined' ? window : this);

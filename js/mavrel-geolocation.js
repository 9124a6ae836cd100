// The page side of the position plugin ("Geolocation"). Load after mavrel.js.
//
//   var geolocation = mavrel.require('mavrel/geolocation');
//   geolocation.getCurrentPosition(success, error, { enableHighAccuracy, timeout, maximumAge });
//   geolocation.getCurrentPosition(options).then(...);       // a Promise without callbacks
//   var id = geolocation.watchPosition(success, error, options);
//   geolocation.clearWatch(id);
//
// The host gives positions; time-outs and the age of a cached position are applied here.
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/geolocation', function (require, exports, module) {
    var exec = require('mavrel/exec');
    var SERVICE = 'Geolocation';
    var lastPosition = null;
    var nextWatchId = 0;
    var watches = {};

    function PositionError(code, message) {
      this.code = code;
      this.message = message || '';
    }
    PositionError.PERMISSION_DENIED = 1;
    PositionError.POSITION_UNAVAILABLE = 2;
    PositionError.TIMEOUT = 3;

    function orNull(value) {
      return typeof value === 'number' && value >= 0 ? value : null;
    }

    function toPosition(values) {
      return {
        coords: {
          latitude: values.latitude, longitude: values.longitude, altitude: values.altitude,
          accuracy: values.accuracy, altitudeAccuracy: orNull(values.altitudeAccuracy),
          heading: orNull(values.heading), speed: orNull(values.velocity)
        },
        timestamp: values.timestamp
      };
    }

    function toError(error) {
      if (error && typeof error === 'object') {
        return new PositionError(error.code, error.message);
      }
      return new PositionError(PositionError.POSITION_UNAVAILABLE, String(error));
    }

    function milliseconds(options, name, fallback) {
      var value = options[name];
      if (value === undefined) {
        return fallback;
      }
      if (typeof value !== 'number' || isNaN(value) || value < 0) {
        throw new PositionError(PositionError.POSITION_UNAVAILABLE,
          name + ' must be a number of milliseconds, not negative');
      }
      return value;
    }

    // Checked options, or a PositionError.
    function parseOptions(options) {
      if (options !== undefined && options !== null && typeof options !== 'object') {
        return new PositionError(PositionError.POSITION_UNAVAILABLE, 'options must be an object');
      }
      options = options || {};
      try {
        return {
          enableHighAccuracy: !!options.enableHighAccuracy,
          timeout: milliseconds(options, 'timeout', Infinity),
          maximumAge: milliseconds(options, 'maximumAge', 0)
        };
      } catch (error) {
        return error;
      }
    }

    function later(callback, value) {
      setTimeout(function () { callback(value); }, 0);
    }

    // (success, error, options), or (options) for a Promise.
    function getCurrentPosition(success, error, options) {
      var promise = null;
      if (typeof success !== 'function') {
        options = success;
        promise = new Promise(function (resolve, reject) { success = resolve; error = reject; });
      }
      var fail = typeof error === 'function' ? error : function () {};
      var parsed = parseOptions(options);
      if (parsed instanceof PositionError) {
        later(fail, parsed);
        return promise;
      }
      if (lastPosition && Date.now() - lastPosition.timestamp <= parsed.maximumAge) {
        later(success, lastPosition);
        return promise;
      }
      var done = false;
      var timer = null;
      if (parsed.timeout !== Infinity) {
        timer = setTimeout(function () {
          done = true;
          fail(new PositionError(PositionError.TIMEOUT, 'Position retrieval timed out.'));
        }, parsed.timeout);
      }
      exec(function (values) {
        lastPosition = toPosition(values);
        if (!done) {
          done = true;
          clearTimeout(timer);
          success(lastPosition);
        }
      }, function (values) {
        if (!done) {
          done = true;
          clearTimeout(timer);
          fail(toError(values));
        }
      }, SERVICE, 'getLocation', [parsed.enableHighAccuracy]);
      return promise;
    }

    // Answers the watch's id; every position and error goes to the callbacks until it is cleared.
    function watchPosition(success, error, options) {
      if (typeof success !== 'function') {
        throw new TypeError('watchPosition needs a success callback');
      }
      var fail = typeof error === 'function' ? error : function () {};
      var id = String(++nextWatchId);
      var parsed = parseOptions(options);
      if (parsed instanceof PositionError) {
        later(fail, parsed);
        return id;
      }
      var watch = { timer: null };
      watches[id] = watch;
      function arm() {
        clearTimeout(watch.timer);
        if (parsed.timeout !== Infinity) {
          watch.timer = setTimeout(function () {
            fail(new PositionError(PositionError.TIMEOUT, 'Position retrieval timed out.'));
          }, parsed.timeout);
        }
      }
      arm();
      exec(function (values) {
        if (watches[id]) {
          lastPosition = toPosition(values);
          arm();
          success(lastPosition);
        }
      }, function (values) {
        if (watches[id]) {
          fail(toError(values));
        }
      }, SERVICE, 'addWatch', [id, parsed.enableHighAccuracy]);
      return id;
    }

    function clearWatch(id) {
      id = String(id);
      if (watches[id]) {
        clearTimeout(watches[id].timer);
        delete watches[id];
      }
      exec(null, null, SERVICE, 'clearWatch', [id]);
    }

    module.exports = {
      PositionError: PositionError,
      getCurrentPosition: getCurrentPosition,
      watchPosition: watchPosition,
      clearWatch: clearWatch
    };
  });
})(typeof window !== 'undefined' ? window : this);

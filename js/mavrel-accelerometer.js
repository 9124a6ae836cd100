// The page side of the accelerometer plugin ("Accelerometer"). Load after mavrel.js.
//
//   var accelerometer = mavrel.require('mavrel/accelerometer');
//   accelerometer.getCurrentAcceleration(success, error);   // or (...)().then(...)
//   var id = accelerometer.watchAcceleration(success, error, { frequency: 100 });
//   accelerometer.clearWatch(id);
//
// The host streams every sample while anyone listens; a watch hears one sample per
// `frequency` milliseconds (10000 unless given).
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/accelerometer', function (require, exports, module) {
    var exec = require('mavrel/exec');
    var SERVICE = 'Accelerometer';
    var running = false;
    var nextWatchId = 0;
    var watches = {};
    var waiting = [];

    function listening() {
      return waiting.length > 0 || Object.keys(watches).length > 0;
    }

    // True when the watch takes the sample. Samples are due one period after the last one was
    // due, not after it arrived: a sample the host's main loop handed on a little early or late
    // still counts for its period, so a watch at the sensor's own rate hears every sample, and a
    // slower one one per period. After a gap the periods start again from the sample.
    function due(watch, timestamp) {
      if (watch.due !== null && timestamp < watch.due - watch.frequency / 2) {
        return false;
      }
      watch.due = watch.due === null || timestamp - watch.due > watch.frequency ?
        timestamp + watch.frequency : watch.due + watch.frequency;
      return true;
    }

    function deliver(sample) {
      var acceleration = { x: sample.x, y: sample.y, z: sample.z, timestamp: sample.timestamp };
      var once = waiting;
      waiting = [];
      once.forEach(function (callbacks) { callbacks.success(acceleration); });
      Object.keys(watches).forEach(function (id) {
        var watch = watches[id];
        if (watch && due(watch, acceleration.timestamp)) {
          watch.success(acceleration);
        }
      });
      stopWhenUnused();
    }

    // The host ends the stream with an error, so the next listener starts it again.
    function fail(error) {
      running = false;
      var once = waiting;
      waiting = [];
      once.forEach(function (callbacks) { callbacks.error(error); });
      Object.keys(watches).forEach(function (id) { watches[id].error(error); });
    }

    function start() {
      if (!running) {
        running = true;
        exec(deliver, fail, SERVICE, 'start', []);
      }
    }

    function stopWhenUnused() {
      if (running && !listening()) {
        running = false;
        exec(null, null, SERVICE, 'stop', []);
      }
    }

    function getCurrentAcceleration(success, error) {
      var promise = null;
      if (typeof success !== 'function') {
        promise = new Promise(function (resolve, reject) { success = resolve; error = reject; });
      }
      waiting.push({ success: success, error: typeof error === 'function' ? error : function () {} });
      start();
      return promise;
    }

    function watchAcceleration(success, error, options) {
      if (typeof success !== 'function') {
        throw new TypeError('watchAcceleration needs a success callback');
      }
      var onError = typeof error === 'function' ? error : function () {};
      var id = String(++nextWatchId);
      var frequency = options && options.frequency !== undefined ? options.frequency : 10000;
      if (typeof frequency !== 'number' || !isFinite(frequency) || frequency < 0) {
        setTimeout(function () {
          onError('frequency must be a number of milliseconds, not negative');
        }, 0);
        return id;
      }
      watches[id] = { success: success, error: onError, frequency: frequency, due: null };
      start();
      return id;
    }

    function clearWatch(id) {
      if (watches[String(id)]) {
        delete watches[String(id)];
        stopWhenUnused();
      }
    }

    module.exports = {
      getCurrentAcceleration: getCurrentAcceleration,
      watchAcceleration: watchAcceleration,
      clearWatch: clearWatch
    };
  });
})(typeof window !== 'undefined' ? window : this);

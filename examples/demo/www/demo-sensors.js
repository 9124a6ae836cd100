// The demo's sensors: a live line each for position, heading, acceleration, battery, network and
// the device, or "not available" where the machine (or the devices file) has no such device.
// `window.demoSensors` settles once every line has its first value, so a headless run can wait.
(function () {
  'use strict';

  var geolocation = mavrel.require('mavrel/geolocation');
  var compass = mavrel.require('mavrel/compass');
  var accelerometer = mavrel.require('mavrel/accelerometer');
  var battery = mavrel.require('mavrel/battery');
  var device = mavrel.require('mavrel/device');
  var network = mavrel.require('mavrel/network');
  // How long a sensor that answers nothing at all is given before it counts as missing.
  var SILENCE_MS = 2000;

  function fixed(value, digits) {
    return typeof value === 'number' ? value.toFixed(digits) : '?';
  }

  // A line of the section; its first value is logged and settles the line's promise.
  function line(name) {
    var item = document.createElement('li');
    item.textContent = name + ': waiting…';
    document.getElementById('sensors').appendChild(item);
    var settle;
    var first = new Promise(function (resolve) { settle = resolve; });
    var last = null;
    var update = function (text) {
      item.textContent = name + ': ' + text;
      item.className = text === 'not available' ? 'failed' : 'ok';
      if (last === null || text !== last) {
        window.console.log('sensor: ' + name + ' ' + text);
      }
      last = text;
      settle();
    };
    update.first = first;
    return update;
  }

  function unavailable(update) {
    return function () { update('not available'); };
  }

  function silenceMeansMissing(update) {
    var timer = setTimeout(unavailable(update), SILENCE_MS);
    return function (text) {
      clearTimeout(timer);
      update(text);
    };
  }

  var position = line('position');
  geolocation.watchPosition(function (fix) {
    position(fixed(fix.coords.latitude, 5) + ', ' + fixed(fix.coords.longitude, 5) + ' ±' +
             fixed(fix.coords.accuracy, 0) + ' m');
  }, unavailable(position), { enableHighAccuracy: true });

  var heading = line('heading');
  compass.watchHeading(function (reading) {
    heading(fixed(reading.magneticHeading, 1) + '° magnetic');
  }, unavailable(heading), { filter: 1 });

  var acceleration = line('acceleration');
  var heardAcceleration = silenceMeansMissing(acceleration);
  accelerometer.watchAcceleration(function (a) {
    heardAcceleration(fixed(a.x, 2) + ' ' + fixed(a.y, 2) + ' ' + fixed(a.z, 2) + ' m/s²');
  }, unavailable(acceleration), { frequency: 100 });

  var power = line('battery');
  battery.start(function (status) {
    power(status.level === null ? 'not available'
      : fixed(status.level, 0) + '%' + (status.isPlugged ? ', plugged in' : ', on battery'));
  });

  var connection = line('network');
  network.getConnectionInfo(function (type) { connection(type); }, unavailable(connection));

  var facts = line('device');
  device.getInfo(function (info) {
    facts(info.manufacturer + ' ' + info.model + ', ' + info.platform + ' ' + info.version);
  }, unavailable(facts));

  window.demoSensors = Promise.all([position.first, heading.first, acceleration.first,
                                    power.first, connection.first, facts.first]);
})();

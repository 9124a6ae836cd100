// The soak's page: calls every plugin in rounds until the run's time is up, one call after another
// so that the devices file's answers pair with the screens in order. Between rounds, with nothing
// in flight, it writes "soak idle CALLS PENDING" (calls answered, callbacks still registered); at
// the end "soak done CALLS PENDING", then closes its window.
(function () {
  'use strict';

  var config = window.soakConfig;
  var file = mavrel.require('mavrel/file');
  var FileTransfer = mavrel.require('mavrel/filetransfer').FileTransfer;
  var Media = mavrel.require('mavrel/media');
  var camera = mavrel.require('mavrel/camera');
  var scanner = mavrel.require('mavrel/barcodescanner');
  var contacts = mavrel.require('mavrel/contacts');
  var notification = mavrel.require('mavrel/notification');
  var geolocation = mavrel.require('mavrel/geolocation');
  var compass = mavrel.require('mavrel/compass');
  var accelerometer = mavrel.require('mavrel/accelerometer');
  var battery = mavrel.require('mavrel/battery');
  var network = mavrel.require('mavrel/network');
  var device = mavrel.require('mavrel/device');

  // A call that never answers ends its round's wait; its callback stays registered and shows.
  var kStepLimitMs = 30000;
  var server = 'http://127.0.0.1:' + config.port;
  var temporary = 'mvlfile://localhost/temporary';
  var text = new Array(1025).join('soak');
  var calls = 0;
  var end = Date.now() + config.seconds * 1000;
  var downloaded = null;

  function pending() {
    return Object.keys(mavrel.callbacks).length;
  }

  function playThenRelease(ok, fail) {
    var sound = new Media('sounds/chime.wav', null, fail, function (state) {
      if (state === Media.MEDIA_STOPPED) {
        sound.release();
        ok();
      }
    });
    sound.play();
  }

  function recordThenRelease(ok, fail) {
    var note = new Media('soak-note.wav', null, fail, function (state) {
      if (state === Media.MEDIA_RUNNING) {
        setTimeout(function () { note.stopRecord(); }, 300);
      } else if (state === Media.MEDIA_STOPPED) {
        note.release();
        ok();
      }
    });
    note.startRecord();
  }

  function contactRoundTrip(ok, fail) {
    var name = { givenName: 'Soak', familyName: 'Round ' + calls };
    contacts.save({ name: name, phoneNumbers: [{ type: 'mobile', value: '+1 555 0100' }] },
      function (saved) {
        contacts.find(['name'], { filter: name.familyName, multiple: true }, function () {
          contacts.remove(saved.id, ok, fail);
        }, fail);
      }, fail);
  }

  // Each step calls one plugin (or a short chain) and answers through ok or fail.
  var steps = [
    ['file: create', function (ok, fail) {
      file.getFile(temporary, 'soak.txt', { create: true }, ok, fail);
    }],
    ['file: write', function (ok, fail) { file.write(temporary + '/soak.txt', text, 0, ok, fail); }],
    ['file: read', function (ok, fail) {
      file.readAsText(temporary + '/soak.txt', 'UTF-8', 0, -1, ok, fail);
    }],
    ['file: remove', function (ok, fail) { file.remove(temporary + '/soak.txt', ok, fail); }],
    ['transfer: download', function (ok, fail) {
      new FileTransfer().download(server + '/data', temporary + '/soak.bin', function (entry) {
        downloaded = entry.nativeURL;
        ok();
      }, fail);
    }],
    ['transfer: upload', function (ok, fail) {
      new FileTransfer().upload(downloaded || temporary + '/soak.bin', server + '/upload', ok,
        fail, { fileName: 'soak.bin', mimeType: 'application/octet-stream' });
    }],
    ['media: play', playThenRelease],
    ['media: record', recordThenRelease],
    ['dialogs: confirm', function (ok) {
      notification.confirm('Go on?', ok, 'Soak', ['Yes', 'No']);
    }],
    ['dialogs: beep', function (ok) { notification.beep(1); ok(); }],
    ['scanner: scan', function (ok, fail) { scanner.scan(ok, fail); }],
    ['camera: take a picture', function (ok, fail) {
      camera.getPicture(ok, fail, { destinationType: camera.DestinationType.DATA_URL,
        sourceType: camera.PictureSourceType.CAMERA, targetWidth: 120, targetHeight: 120 });
    }],
    ['contacts: save, find, remove', contactRoundTrip],
    ['geolocation: position', function (ok, fail) {
      geolocation.getCurrentPosition(ok, fail, { timeout: 10000 });
    }],
    ['compass: heading', function (ok, fail) { compass.getCurrentHeading(ok, fail); }],
    ['accelerometer: acceleration', function (ok, fail) {
      accelerometer.getCurrentAcceleration(ok, fail);
    }],
    ['battery: status', function (ok) {
      var heard = false;
      battery.start(function () {
        if (!heard) {
          heard = true;
          battery.stop();
          ok();
        }
      });
    }],
    ['network: connection', function (ok, fail) { network.getConnectionInfo(ok, fail); }],
    ['device: facts', function (ok, fail) { device.getInfo(ok, fail); }]
  ];

  // `--only` keeps the steps of the plugins it names.
  if (config.only.length) {
    steps = steps.filter(function (step) {
      return config.only.indexOf(step[0].split(':')[0]) >= 0;
    });
  }

  function runStep(index, then) {
    var label = steps[index][0];
    var settled = false;
    var limit = setTimeout(function () { settle('no answer within ' + kStepLimitMs + ' ms'); },
      kStepLimitMs);
    function settle(failure) {
      if (settled) {
        return;
      }
      settled = true;
      clearTimeout(limit);
      calls++;
      if (failure !== undefined) {
        console.log('soak failed ' + label + ': ' + JSON.stringify(failure));
      }
      then();
    }
    try {
      steps[index][1](function () { settle(); }, function (error) { settle(error || 'failed'); });
    } catch (error) {
      settle(String(error));
    }
  }

  function round() {
    var index = 0;
    (function next() {
      if (index === steps.length) {
        console.log('soak idle ' + calls + ' ' + pending() + ' ' +
          Object.keys(mavrel.callbacks).join(' '));
        if (Date.now() >= end) {
          // The last pause is longer: what the host ends on a later turn has ended when it looks.
          // The window stays a while after that last pause, so the driver's end sample is of
          // the running host, not of one shutting down.
          setTimeout(function () {
            console.log('soak idle ' + calls + ' ' + pending() + ' ' +
              Object.keys(mavrel.callbacks).join(' '));
            setTimeout(function () {
              console.log('soak done ' + calls + ' ' + pending());
              window.close();
            }, 1000);
          }, 2000);
          return;
        }
        // A pause lets the host end what the round started before the driver looks.
        setTimeout(round, 250);
        return;
      }
      runStep(index++, next);
    })();
  }

  document.addEventListener('deviceready', round);
})();

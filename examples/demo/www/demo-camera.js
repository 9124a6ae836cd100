// The demo's camera section: takes a picture and picks one from the library, each on a button,
// and shows them. Headless (where the devices file plays the camera and the picker) it does both
// at start, and the page's window waits for the answers before it closes.
(function () {
  'use strict';

  var camera = mavrel.require('mavrel/camera');
  var busy = 0;
  var closeAsked = false;
  var close = window.close.bind(window);
  window.close = function () {
    closeAsked = true;
    if (busy === 0) {
      close();
    }
  };

  function show(text, ok, picture) {
    var item = document.createElement('li');
    item.className = ok ? 'ok' : 'failed';
    item.textContent = text;
    if (picture) {
      var image = document.createElement('img');
      image.src = 'data:image/jpeg;base64,' + picture;
      image.alt = text;
      item.appendChild(document.createElement('br'));
      item.appendChild(image);
    }
    document.getElementById('camera').appendChild(item);
    window.console.log((ok ? 'answer: ' : 'FAILED: ') + text);
  }

  function finish() {
    if (--busy === 0 && closeAsked) {
      close();
    }
  }

  // Pictures come back as Base64 text, which the page can show whatever its origin.
  function getPicture(label, options, then) {
    busy++;
    options.destinationType = camera.DestinationType.DATA_URL;
    options.targetWidth = 240;
    options.targetHeight = 240;
    options.quality = 80;
    camera.getPicture(function (picture) {
      show('camera: ' + label + ' (' + Math.round(picture.length * 3 / 4 / 1024) + ' KiB JPEG)',
        true, picture);
      if (then) {
        then();
      }
      finish();
    }, function (message) {
      show('camera: ' + label + ' -> ' + message, false);
      if (then) {
        then();
      }
      finish();
    }, options);
  }

  function take(then) {
    getPicture('took a picture', { sourceType: camera.PictureSourceType.CAMERA }, then);
  }

  function pick(then) {
    getPicture('picked a picture from the library',
      { sourceType: camera.PictureSourceType.PHOTOLIBRARY }, then);
  }

  document.addEventListener('deviceready', function () {
    document.getElementById('take-picture').addEventListener('click', function () { take(); });
    document.getElementById('pick-picture').addEventListener('click', function () { pick(); });
    if (/Headless/.test(navigator.userAgent)) {
      busy++;
      // The sound section's recorder screen comes after these two.
      window.demoCameraDone = Promise.resolve(window.demoAlertClosed).then(function () {
        return window.demoScanned;
      }).then(function () {
        return new Promise(function (resolve) { take(function () { pick(resolve); }); });
      });
      window.demoCameraDone.then(finish);
    }
  });
})();

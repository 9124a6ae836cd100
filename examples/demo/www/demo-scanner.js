// The demo's scanner section: scans a code on a button, and once at start in a headless run
// (its devices file's camera sees examples/demo/pictures/qr.png). The window waits for the scan's
// answer before it closes.
(function () {
  'use strict';

  var busy = 0;
  var closeAsked = false;
  var close = window.close.bind(window);
  window.close = function () {
    closeAsked = true;
    if (busy === 0) {
      close();
    }
  };

  function show(text, ok) {
    var item = document.createElement('li');
    item.className = ok ? 'ok' : 'failed';
    item.textContent = text;
    document.getElementById('scanned').appendChild(item);
    window.console.log((ok ? 'answer: ' : 'FAILED: ') + text);
  }

  function finish() {
    if (--busy === 0 && closeAsked) {
      close();
    }
  }

  // Calls `then` once the scan has answered.
  function scan(then) {
    busy++;
    mavrel.require('mavrel/barcodescanner').scan(function (result) {
      show(result.cancelled ? 'scan cancelled' : 'scanned ' + result.format + ': ' + result.text,
        true);
      finish();
      if (then) {
        then();
      }
    }, function (message) {
      show('scan -> error ' + message, false);
      finish();
      if (then) {
        then();
      }
    });
  }

  document.addEventListener('deviceready', function () {
    document.getElementById('scan').addEventListener('click', function () { scan(); });
    if (/Headless/.test(navigator.userAgent)) {
      // Screens take their answers in the order they show: the scan comes after the start-up
      // alert, and the camera section after the scan.
      busy++;
      window.demoScanned = Promise.resolve(window.demoAlertClosed).then(function () {
        return new Promise(scan);
      }).then(finish);
    }
  });
})();

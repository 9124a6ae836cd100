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

  function scan() {
    busy++;
    mavrel.require('mavrel/barcodescanner').scan(function (result) {
      show(result.cancelled ? 'scan cancelled' : 'scanned ' + result.format + ': ' + result.text,
        true);
      finish();
    }, function (message) {
      show('scan -> error ' + message, false);
      finish();
    });
  }

  document.addEventListener('deviceready', function () {
    document.getElementById('scan').addEventListener('click', scan);
    if (/Headless/.test(navigator.userAgent)) {
      scan();
    }
  });
})();

// The demo page: calls the console logger and the echo plugin through the bridge and shows each
// answer. Run headless, it closes its window once every answer is in.
(function () {
  'use strict';

  var exec = mavrel.require('mavrel/exec');
  var console = mavrel.require('mavrel/console');
  var pending = 0;

  function show(text, ok) {
    var item = document.createElement('li');
    item.className = ok ? 'ok' : 'failed';
    item.textContent = text;
    document.getElementById('answers').appendChild(item);
    window.console.log((ok ? 'answer: ' : 'FAILED: ') + text);
  }

  function call(label, action, args, check) {
    pending++;
    exec(function () {
      var values = Array.prototype.slice.call(arguments);
      show(label + ' -> ' + check.apply(null, values), true);
      done();
    }, function (error) {
      show(label + ' -> error ' + JSON.stringify(error), action === 'fail');
      done();
    }, 'Echo', action, args);
  }

  function done() {
    if (--pending === 0) {
      document.getElementById('status').textContent = 'All answers are in.';
      console.log('Demo finished: every answer arrived.');
      if (/Headless/.test(navigator.userAgent)) {
        window.close();
      }
    }
  }

  // A URL this application was opened with ("mavrel run --open-url mavreldemo://...").
  window.handleOpenURL = function (url) {
    show('opened with ' + url, true);
  };

  document.addEventListener('deviceready', function () {
    document.getElementById('status').textContent = 'Bridge ready (' +
      exec.getJsToNativeBridgeMode() + ' signal).';
    console.log('Demo started on ' + navigator.userAgent);

    call('echo "hello"', 'echo', ['hello'], function (value) { return JSON.stringify(value); });
    call('echo {"n": 42}', 'echo', [{ n: 42 }], function (value) { return JSON.stringify(value); });
    call('echo bytes [1,2,3]', 'echo', [new Uint8Array([1, 2, 3])], function (buffer) {
      return 'ArrayBuffer [' + Array.prototype.join.call(new Uint8Array(buffer), ',') + ']';
    });
    call('echo in the background', 'echoAsync', ['from a worker'], function (value) {
      return JSON.stringify(value);
    });
    call('multipart', 'echoMultiPart', ['text', new Uint8Array([255])], function (text, buffer) {
      return JSON.stringify(text) + ' + ' + buffer.byteLength + ' byte';
    });
    call('fail', 'fail', ['as asked'], function () { return 'unexpected success'; });
  }, false);
})();

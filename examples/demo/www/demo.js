// The demo page: calls the console logger and the echo plugin through the bridge, writes, lists and
// reads back a file and shows a picture through an mvlfile URL, copies and uploads a file through
// the transfer plugin, and shows each answer. Run headless, it closes its window once every answer is in.
(function () {
  'use strict';

  var exec = mavrel.require('mavrel/exec');
  var console = mavrel.require('mavrel/console');
  var pending = 0;

  function show(text, ok, list) {
    var item = document.createElement('li');
    item.className = ok ? 'ok' : 'failed';
    item.textContent = text;
    document.getElementById(list || 'answers').appendChild(item);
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
        // The sensor lines log their first values too before the window goes.
        Promise.resolve(window.demoSensors).then(function () { window.close(); });
      }
    }
  }

  // A URL this application was opened with ("mavrel run --open-url mavreldemo://...").
  window.handleOpenURL = function (url) {
    show('opened with ' + url, true);
  };

  // A 2x2 PNG, written as bytes and shown through its mvlfile URL.
  var picture = [
    137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 2, 0, 0, 0, 2, 8, 2, 0,
    0, 0, 253, 212, 154, 115, 0, 0, 0, 16, 73, 68, 65, 84, 120, 156, 99, 208, 143, 237, 2, 34, 6,
    8, 5, 0, 29, 10, 4, 89, 154, 122, 236, 10, 0, 0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130];

  // Each file step runs after the previous one answered; a failure ends the sequence.
  function fileSteps() {
    var file = mavrel.require('mavrel/file');
    var dir = 'mvlfile://localhost/persistent/demo';
    /** @typedef {function(function(*): void, function(*): void): void} Step */
    /** @type {Array<[string, Step, function(*): string]>} */
    var steps = [
      ['make the folder demo', function (ok, fail) {
        file.getDirectory('mvlfile://localhost/persistent', 'demo', { create: true }, ok, fail);
      }, function (entry) { return entry.fullPath; }],
      ['create hello.txt', function (ok, fail) {
        file.getFile(dir, 'hello.txt', { create: true }, ok, fail);
      }, function (entry) { return entry.nativeURL; }],
      ['write hello.txt', function (ok, fail) {
        file.write(dir + '/hello.txt', 'Hello from the file plugin', 0, ok, fail);
      }, function (count) { return count + ' bytes'; }],
      ['list demo/', function (ok, fail) { file.readEntries(dir, ok, fail); }, function (entries) {
        return entries.map(function (entry) { return entry.name; }).join(', ');
      }],
      ['read hello.txt', function (ok, fail) {
        file.readAsText(dir + '/hello.txt', 'UTF-8', 0, -1, ok, fail);
      }, function (text) { return JSON.stringify(text); }],
      ['write demo.png', function (ok, fail) {
        file.write('mvlfile://localhost/temporary/demo.png', new Uint8Array(picture), 0, ok, fail);
      }, function (count) {
        var shown = /** @type {HTMLImageElement} */ (document.getElementById('picture'));
        shown.src = 'mvlfile://localhost/temporary/demo.png';
        return count + ' bytes, shown above from mvlfile://localhost/temporary/demo.png';
      }]
    ];
    pending++;
    (function next(index) {
      if (index === steps.length) {
        done();
        return;
      }
      var label = steps[index][0];
      var describe = steps[index][2];
      steps[index][1](function (value) {
        show(label + ' -> ' + describe(value), true, 'files');
        next(index + 1);
      }, function (error) {
        show(label + ' -> error ' + JSON.stringify(error), false, 'files');
        done();
      });
    })(0);
  }

  // Copies a file of the package through the transfer plugin with progress, then uploads the copy
  // to the loopback server that scripts/run-demo starts (or to ?upload=URL).
  function transferSteps() {
    var FileTransfer = mavrel.require('mavrel/filetransfer').FileTransfer;
    var FileTransferError = mavrel.require('mavrel/filetransfer').FileTransferError;
    var bar = /** @type {HTMLProgressElement} */ (document.getElementById('transfer-progress'));
    var server = (/[?&]upload=([^&]+)/.exec(location.search) || [])[1];
    server = server ? decodeURIComponent(server) : 'http://127.0.0.1:8642/upload';
    var copy = new FileTransfer();
    copy.onprogress = function (event) {
      if (event.lengthComputable) {
        bar.max = event.total;
        bar.value = event.loaded;
      }
    };
    pending++;
    copy.download('mvlfile://localhost/bundle/www/demo.js',
      'mvlfile://localhost/persistent/demo/transfer-copy.js').then(function (entry) {
      show('download demo.js -> ' + entry.fullPath + ' (' + bar.value + ' bytes)', true, 'transfers');
      var upload = new FileTransfer();
      upload.onprogress = function (event) {
        bar.max = event.total;
        bar.value = event.loaded;
      };
      return upload.upload(entry.nativeURL, server, { fileName: 'demo.js', mimeType: 'text/javascript' })
        .then(function (answer) {
          show('upload to ' + server + ' -> ' + answer.responseCode + ' ' + answer.response, true,
            'transfers');
        }, function (error) {
          var noServer = error.code === FileTransferError.CONNECTION_ERR && error.http_status === 0;
          show('upload to ' + server + (noServer ? ' skipped: no server there' :
            ' -> error ' + JSON.stringify(error)), noServer, 'transfers');
        });
    }, function (error) {
      show('download demo.js -> error ' + JSON.stringify(error), false, 'transfers');
    }).then(done);
  }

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
    fileSteps();
    transferSteps();
  }, false);
})();

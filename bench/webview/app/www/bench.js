// Benchmark drivers: the host starts one with a script call and reads the figure from the
// console line "bench-result: VALUE".
(function () {
  'use strict';

  var exec = mavrel.require('mavrel/exec');
  var pending = {};
  var nextId = 0;

  function report(value) {
    console.log('bench-result: ' + value);
  }

  function bridgeCall(value, done) {
    exec(done, function (error) { console.error('bench failure ' + JSON.stringify(error)); },
      'Echo', 'echo', [value]);
  }

  // The plain binding: one message per call, answered by the host evaluating baselineReply.
  function baselineCall(value, done) {
    var id = ++nextId;
    pending[id] = done;
    window.webkit.messageHandlers.baseline.postMessage(JSON.stringify({ i: id, v: value }));
  }

  window.baselineReply = function (id, value) {
    var done = pending[id];
    delete pending[id];
    done(value);
  };

  function callerFor(kind) {
    return kind === 'baseline' ? baselineCall : bridgeCall;
  }

  window.benchSequential = function (kind, count) {
    var call = callerFor(kind);
    var made = 0;
    var started = performance.now();
    function next() {
      if (made === count) {
        report(count / ((performance.now() - started) / 1000));
        return;
      }
      made++;
      call('x', next);
    }
    next();
  };

  window.benchPipelined = function (kind, count, rounds) {
    var call = callerFor(kind);
    var round = 0;
    var started = performance.now();
    function startRound() {
      var left = count;
      for (var i = 0; i < count; i++) {
        call('x', function () {
          if (--left === 0) {
            if (++round === rounds) {
              report(count * rounds / ((performance.now() - started) / 1000));
            } else {
              startRound();
            }
          }
        });
      }
    }
    startRound();
  };

  window.benchBinary = function (size, rounds) {
    var data = new Uint8Array(size);
    for (var i = 0; i < size; i++) {
      data[i] = (i * 31) & 255;
    }
    var round = 0;
    var started = performance.now();
    function next() {
      exec(function (buffer) {
        var back = new Uint8Array(buffer);
        if (back.length !== size || back[size - 1] !== data[size - 1]) {
          console.error('bench failure: the binary value came back changed');
        }
        if (++round === rounds) {
          report((performance.now() - started) / rounds);
          return;
        }
        next();
      }, function (error) { console.error('bench failure ' + JSON.stringify(error)); },
      'Echo', 'echo', [data]);
    }
    next();
  };
})();
// The floor under any binding: a message whose reply comes back at once, one at a time.
window.benchPing = function (count) {
  var made = 0;
  var started = performance.now();
  var ping = window.webkit.messageHandlers.ping;
  function next() {
    if (made++ === count) {
      console.log('bench-result: ' + count / ((performance.now() - started) / 1000));
      return;
    }
    ping.postMessage('x').then(next);
  }
  next();
};
// Reads a file of a file system whole with the file plugin's readAsArrayBuffer (or the action
// named), and reports megabytes per second.
window.benchRead = function (url, rounds, action) {
  var exec = mavrel.require('mavrel/exec');
  var round = 0;
  var bytes = 0;
  var started = performance.now();
  function next() {
    exec(function (buffer) {
      bytes += typeof buffer === 'string' ? buffer.length : buffer.byteLength;
      if (++round === rounds) {
        console.log('bench-result: ' + bytes / 1e6 / ((performance.now() - started) / 1000));
        return;
      }
      next();
    }, function (error) { console.error('bench failure ' + JSON.stringify(error)); },
    'File', action || 'readAsArrayBuffer', [url, 0, -1]);
  }
  next();
};
// Reads a URL through fetch, one whole body after the other, and reports megabytes per second.
window.benchFetch = function (url, rounds) {
  var round = 0;
  var bytes = 0;
  var started = performance.now();
  function next() {
    fetch(url).then(function (response) { return response.arrayBuffer(); }).then(function (body) {
      bytes += body.byteLength;
      if (++round === rounds) {
        console.log('bench-result: ' + bytes / 1e6 / ((performance.now() - started) / 1000));
        return;
      }
      next();
    }, function (error) { console.error('bench failure ' + error); });
  }
  next();
};

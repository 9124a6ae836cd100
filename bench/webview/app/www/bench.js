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
window.benchProbe = function () {
  var exec = mavrel.require('mavrel/exec');
  var data = new Uint8Array(1048576);
  for (var r = 0; r < 3; r++) {
    var t0 = performance.now();
    var text = exec.base64.encode(data);
    var t1 = performance.now();
    var back = exec.base64.decode(text);
    var t2 = performance.now();
    var json = JSON.stringify(['id', 'Echo', 'echo', [{ MVLType: 'ArrayBuffer', data: text }]]);
    var t3 = performance.now();
    var script = "mavrel.require('mavrel/exec').nativeCallback('x',1," + JSON.stringify({MVLType:'ArrayBuffer', data: text}) + ",0)";
    var t4 = performance.now();
    try { (0, eval)("(function(){ return " + JSON.stringify({MVLType:'ArrayBuffer', data: text}) + "; })()"); } catch (e) {}
    var t5 = performance.now();
    console.log('probe enc ' + (t1 - t0).toFixed(1) + ' dec ' + (t2 - t1).toFixed(1) + ' json ' + (t3 - t2).toFixed(1) + ' eval ' + (t5 - t4).toFixed(1) + ' native ' + (typeof data.toBase64) + ' ' + (typeof Uint8Array.fromBase64));
  }
  console.log('bench-result: 0');
};
window.benchPing = function (count) {
  var made = 0;
  var started = performance.now();
  var ping = window.webkit.messageHandlers.ping;
  function next() {
    if (made++ === count) {
      console.log('probe ping ' + (count / ((performance.now() - started) / 1000)).toFixed(0) + ' per s');
      console.log('bench-result: 0');
      return;
    }
    ping.postMessage('x').then(next);
  }
  next();
};

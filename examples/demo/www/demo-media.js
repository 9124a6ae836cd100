// The demo's media section: plays the chime shipped in www/sounds with its position moving,
// captures a sound on the recorder screen and a picture and a video on the camera screens, then
// records two seconds of the microphone (the devices file's voice.wav in scripted runs) and plays
// them back. Headless, the page's window waits for these answers before it closes.
(function () {
  'use strict';

  var Media = mavrel.require('mavrel/media');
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
    document.getElementById('media').appendChild(item);
    window.console.log((ok ? 'answer: ' : 'FAILED: ') + text);
  }

  function finish() {
    if (--busy === 0 && closeAsked) {
      close();
    }
  }

  function failed(what) {
    return function (error) {
      show('media: ' + what + ' -> error ' + error.code + ' ' + error.message, false);
      finish();
    };
  }

  // Plays `src`, moving the position label while it plays; `then` runs once it has stopped.
  function play(src, label, then) {
    busy++;
    var position = document.getElementById('media-position');
    var ticker = null;
    var sound = new Media(src, null, failed('play ' + label), function (state) {
      if (state === Media.MEDIA_RUNNING) {
        ticker = setInterval(function () {
          sound.getCurrentPosition(function (seconds) {
            if (seconds >= 0) {
              position.textContent = label + ': ' + seconds.toFixed(2) + ' s of ' +
                sound.getDuration().toFixed(2) + ' s';
            }
          });
        }, 100);
      } else if (state === Media.MEDIA_STOPPED) {
        clearInterval(ticker);
        show('media: played ' + label + ', ' + sound.getDuration().toFixed(3) + ' s', true);
        sound.release();
        if (then) {
          then();
        }
        finish();
      }
    });
    sound.play();
  }

  function recordAndPlayBack() {
    busy++;
    var note = new Media('demo-note.wav', null, failed('record'), function (state) {
      if (state === Media.MEDIA_RUNNING) {
        show('media: recording two seconds', true);
        setTimeout(function () { note.stopRecord(); }, 2000);
      } else if (state === Media.MEDIA_STOPPED) {
        note.release();
        show('media: recorded demo-note.wav', true);
        play('demo-note.wav', 'the recording');
        finish();
      }
    });
    note.startRecord();
  }

  // The recorder screen of the capture plugin; the devices file answers it in scripted runs.
  function captureSound(then) {
    busy++;
    navigator.device.capture.captureAudio(function (files) {
      show('media: captured ' + files[0].name + ', ' + files[0].size + ' bytes, ' + files[0].type,
        true);
      files[0].getFormatData(function (data) {
        show('media: ' + files[0].name + ' lasts ' + data.duration.toFixed(2) + ' s', true);
        if (then) {
          then();
        }
        finish();
      }, failed('format data'));
    }, function (error) {
      show('media: no sound captured (code ' + error.code + ')', error.code === 3);
      if (then) {
        then();
      }
      finish();
    }, { duration: 10 });
  }

  // The camera screens of the capture plugin: a picture, then a video of at most three seconds.
  function captureWithCamera(kind, then) {
    busy++;
    var action = kind === 'video' ? 'captureVideo' : 'captureImage';
    navigator.device.capture[action](function (files) {
      var file = files[0];
      file.getFormatData(function (data) {
        show('media: captured ' + file.name + ' (' + file.type + ', ' + data.width + 'x' +
          data.height + (kind === 'video' ? ', ' + data.duration.toFixed(1) + ' s' : '') + ')',
        true);
        if (then) {
          then();
        }
        finish();
      }, failed(kind + ' format data'));
    }, function (error) {
      show('media: no ' + kind + ' captured (code ' + error.code + ')', error.code === 3);
      if (then) {
        then();
      }
      finish();
    }, { duration: 3 });
  }

  document.addEventListener('deviceready', function () {
    play('sounds/chime.wav', 'the chime', function () {
      // Screens take their answers in the order they show: these come after the camera's.
      busy++;
      Promise.resolve(window.demoCameraDone).then(function () {
        captureSound(function () {
          captureWithCamera('picture', function () {
            captureWithCamera('video', recordAndPlayBack);
          });
        });
        finish();
      });
    });
    document.getElementById('capture-picture').addEventListener('click', function () {
      captureWithCamera('picture');
    });
    document.getElementById('capture-video').addEventListener('click', function () {
      captureWithCamera('video');
    });
    document.getElementById('capture-sound').addEventListener('click', function () {
      captureSound();
    });
    document.getElementById('play-chime').addEventListener('click', function () {
      play('sounds/chime.wav', 'the chime');
    });
    document.getElementById('record-note').addEventListener('click', recordAndPlayBack);
  });
})();

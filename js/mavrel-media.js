// The page side of the sound plugin ("Media"). Load after mavrel.js.
//
//   var Media = mavrel.require('mavrel/media');
//   var sound = new Media('sounds/bell.wav', success, error, status);
//   sound.play({ numberOfLoops: 2 });  sound.pause();  sound.stop();  sound.seekTo(1500);
//   sound.getCurrentPosition(function (seconds) { ... });   sound.getDuration();   // -1: unknown
//   sound.setVolume(0.5);
//   sound.startRecord();  sound.stopRecord();               // into a ".wav" source
//   sound.release();
//
// The host tells each change through `Media.onStatus(id, kind, value)`: the state (`status`
// hears Media.MEDIA_STARTING ... MEDIA_STOPPED), the duration, the position, or an error
// ({code, message}, which `error` hears).
(function (global) {
  'use strict';

  global.mavrel.define('mavrel-plugin-media.Media', function (require, exports, module) {
    var exec = require('mavrel/exec');
    var SERVICE = 'Media';
    var sounds = {};
    var nextId = 0;

    function MediaError(code, message) {
      this.code = code;
      this.message = message || '';
    }
    MediaError.prototype = Object.create(Error.prototype);
    MediaError.prototype.constructor = MediaError;
    MediaError.prototype.name = 'MediaError';
    MediaError.MEDIA_ERR_ABORTED = 1;
    MediaError.MEDIA_ERR_NETWORK = 2;
    MediaError.MEDIA_ERR_DECODE = 3;
    MediaError.MEDIA_ERR_NONE_SUPPORTED = 4;

    function Media(src, success, error, status) {
      this.id = 'media-' + Date.now().toString(36) + '-' + (nextId++);
      this.src = src;
      this.successCallback = success;
      this.errorCallback = error;
      this.statusCallback = status;
      this._duration = -1;
      this._position = -1;
      this._state = Media.MEDIA_NONE;
      sounds[this.id] = this;
      exec(null, this.errorCallback, SERVICE, 'create', [this.id, this.src]);
    }

    Media.MEDIA_STATE = 1;
    Media.MEDIA_DURATION = 2;
    Media.MEDIA_POSITION = 3;
    Media.MEDIA_ERROR = 9;

    Media.MEDIA_NONE = 0;
    Media.MEDIA_STARTING = 1;
    Media.MEDIA_RUNNING = 2;
    Media.MEDIA_PAUSED = 3;
    Media.MEDIA_STOPPED = 4;
    Media.MEDIA_MSG = ['None', 'Starting', 'Running', 'Paused', 'Stopped'];
    Media.MediaError = MediaError;

    Media.get = function (id) {
      return sounds[id];
    };

    // The host answers these actions only through status calls (errors included, which reach
    // errorCallback in onStatus): a callback of their own would wait in the bridge for ever.
    Media.prototype.play = function (options) {
      exec(null, null, SERVICE, 'startPlayingAudio', [this.id, this.src, options || {}]);
    };
    Media.prototype.pause = function () {
      exec(null, null, SERVICE, 'pausePlayingAudio', [this.id]);
    };
    Media.prototype.stop = function () {
      exec(null, null, SERVICE, 'stopPlayingAudio', [this.id]);
    };
    Media.prototype.seekTo = function (milliseconds) {
      exec(null, null, SERVICE, 'seekToAudio', [this.id, milliseconds]);
    };
    Media.prototype.getDuration = function () {
      return this._duration;
    };
    // Without callbacks: a Promise of the position.
    Media.prototype.getCurrentPosition = function (success, failure) {
      var self = this;
      if (typeof success !== 'function' && typeof failure !== 'function') {
        return new Promise(function (resolve, reject) {
          self.getCurrentPosition(resolve, function (error) {
            reject(error instanceof Error ? error : new Error(String(
              error && typeof error === 'object' ? error.message : error)));
          });
        });
      }
      exec(function (position) {
        self._position = position;
        if (typeof success === 'function') {
          success(position);
        }
      }, failure, SERVICE, 'getCurrentPositionAudio', [this.id]);
    };
    Media.prototype.setVolume = function (volume) {
      exec(null, null, SERVICE, 'setVolume', [this.id, volume]);
    };
    Media.prototype.startRecord = function () {
      exec(null, null, SERVICE, 'startRecordingAudio', [this.id, this.src]);
    };
    Media.prototype.stopRecord = function () {
      exec(null, null, SERVICE, 'stopRecordingAudio', [this.id]);
    };
    Media.prototype.release = function () {
      exec(null, null, SERVICE, 'release', [this.id]);
      delete sounds[this.id];
    };

    // Called by the host; a status for a sound the page has released is dropped.
    Media.onStatus = function (id, kind, value) {
      var sound = sounds[id];
      if (!sound) {
        return;
      }
      if (kind === Media.MEDIA_STATE) {
        sound._state = value;
        if (value === Media.MEDIA_STOPPED && typeof sound.successCallback === 'function') {
          sound.successCallback();
        }
        if (typeof sound.statusCallback === 'function') {
          sound.statusCallback(value);
        }
      } else if (kind === Media.MEDIA_DURATION) {
        sound._duration = value;
      } else if (kind === Media.MEDIA_POSITION) {
        sound._position = Number(value);
      } else if (kind === Media.MEDIA_ERROR) {
        if (typeof sound.errorCallback === 'function') {
          sound.errorCallback(new MediaError(value && value.code, value && value.message));
        }
      }
    };

    module.exports = Media;
  });

  global.mavrel.define('mavrel/media', function (require, exports, module) {
    module.exports = require('mavrel-plugin-media.Media');
  });
})(typeof window !== 'undefined' ? window : this);

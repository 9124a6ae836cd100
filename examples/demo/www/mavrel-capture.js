// The page side of the capture plugin ("Capture"). Load after mavrel.js.
//
//   var capture = navigator.device.capture;      // also mavrel.require('mavrel/capture')
//   capture.captureAudio(function (files) { files[0].fullPath, files[0].type }, error,
//                        { duration: 10 });       // seconds, optional
//   capture.captureImage(success, error);  capture.captureVideo(success, error, { duration: 5 });
//   files[0].getFormatData(function (data) { data.duration, data.width }, error);
//   capture.captureVideo({ duration: 5 }).then(...);  // without callbacks: a Promise
//
// Errors are CaptureError objects: {code, message} with CAPTURE_INTERNAL_ERR (0),
// CAPTURE_APPLICATION_BUSY (1), CAPTURE_INVALID_ARGUMENT (2), CAPTURE_NO_MEDIA_FILES (3, also a
// capture the person cancelled), CAPTURE_NOT_SUPPORTED (20). A Promise rejects with a
// CaptureError, or with mavrel.CancelError (code 3) when the person cancelled.
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/capture', function (require, exports, module) {
    var exec = require('mavrel/exec');
    var SERVICE = 'Capture';

    var messages = {
      0: 'The capture failed',
      1: 'A capture is already running',
      2: 'An argument is not valid',
      3: 'Nothing was captured',
      20: 'This capture is not supported'
    };

    function CaptureError(code) {
      this.code = code;
      this.message = messages[code] || 'Capture error ' + code;
    }
    CaptureError.prototype = Object.create(Error.prototype);
    CaptureError.prototype.constructor = CaptureError;
    CaptureError.prototype.name = 'CaptureError';
    CaptureError.CAPTURE_INTERNAL_ERR = 0;
    CaptureError.CAPTURE_APPLICATION_BUSY = 1;
    CaptureError.CAPTURE_INVALID_ARGUMENT = 2;
    CaptureError.CAPTURE_NO_MEDIA_FILES = 3;
    CaptureError.CAPTURE_NOT_SUPPORTED = 20;

    function toError(error) {
      return new CaptureError(error && typeof error === 'object' ? error.code : error);
    }

    function MediaFile(description) {
      this.name = description.name;
      this.fullPath = description.fullPath;
      this.localURL = description.localURL;
      this.type = description.type;
      this.size = description.size;
      this.lastModifiedDate = new Date(description.lastModifiedDate);
    }
    // Answers a Promise when given no success callback; a capture cancelled rejects it with a
    // CancelError.
    function call(action, args, success, error, answer) {
      var promise = null;
      if (typeof success !== 'function') {
        promise = new Promise(function (resolve, reject) {
          success = resolve;
          error = function (e) {
            reject(answer && e.code === CaptureError.CAPTURE_NO_MEDIA_FILES ?
              new global.mavrel.CancelError('The capture was cancelled.', e.code) : e);
          };
        });
      }
      exec(function (value) {
        success(answer ? answer(value) : value);
      }, function (e) {
        if (typeof error === 'function') {
          error(toError(e));
        }
      }, SERVICE, action, args);
      return promise;
    }

    MediaFile.prototype.getFormatData = function (success, error) {
      var args = typeof this.type === 'string' ? [this.fullPath, this.type] : [this.fullPath];
      return call('getFormatData', args, success, error);
    };

    function mediaFiles(files) {
      return files.map(function (file) { return new MediaFile(file); });
    }

    // capture(success, error, options), or capture(options) for a Promise.
    function capture(action) {
      return function (success, error, options) {
        if (success && typeof success === 'object' && error === undefined) {
          options = success;
          success = undefined;
        }
        return call(action, [options || null], success, error, mediaFiles);
      };
    }

    var api = {
      supportedImageModes: [],
      supportedVideoModes: [],
      supportedAudioModes: [],
      captureAudio: capture('captureAudio'),
      captureImage: capture('captureImage'),
      captureVideo: capture('captureVideo'),
      // Called by the host with the modes it supports.
      setSupportedModes: function (modes) {
        api.supportedImageModes = (modes && modes.image) || [];
        api.supportedVideoModes = (modes && modes.video) || [];
        api.supportedAudioModes = (modes && modes.audio) || [];
      },
      CaptureError: CaptureError,
      MediaFile: MediaFile
    };

    module.exports = api;
  });

  var navigator = global.navigator;
  if (navigator) {
    navigator.device = navigator.device || {};
    navigator.device.capture = global.mavrel.require('mavrel/capture');
    // The modes are known once the bridge runs.
    global.document.addEventListener('deviceready', function () {
      global.mavrel.require('mavrel/exec')(null, null, 'Capture', 'getMediaModes', []);
    });
  }
})(typeof window !== 'undefined' ? window : this);

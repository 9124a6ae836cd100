// The page side of the camera plugin ("Camera"). Load after mavrel.js.
//
//   var camera = mavrel.require('mavrel/camera');
//   camera.getPicture(function (result) { ... file URL, Base64 text or library URL ... },
//                     function (message) { ... "no image selected" ... },
//                     {quality: 80, targetWidth: 1024, targetHeight: 1024,
//                      destinationType: camera.DestinationType.FILE_URI});
//   camera.getPicture({quality: 80}).then(...);   // without callbacks: a Promise
//   camera.cleanup(function () { ... }, function (message) { ... });
//
// Each getPicture answers exactly once. Options left out take the host's defaults: quality 50,
// a file URL, the camera, JPEG, pictures, no target size, rear camera. A Promise rejects with an
// Error carrying the host's message, or with mavrel.CancelError when no picture was chosen.
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/camera', function (require, exports, module) {
    var exec = require('mavrel/exec');
    var kCancelled = 'no image selected';

    function given(value) {
      return value === undefined ? null : value;
    }

    function noCallbacks(success, failure) {
      return typeof success !== 'function' && typeof failure !== 'function';
    }

    function toError(message) {
      return message === kCancelled ? new global.mavrel.CancelError(message) :
        new Error(String(message));
    }

    function promised(start) {
      return new Promise(function (resolve, reject) {
        start(resolve, function (message) { reject(toError(message)); });
      });
    }

    // A handle on the library picker's popover. Desktops have none; moving it does nothing.
    function PopoverHandle() {}
    PopoverHandle.prototype.setPosition = function (popoverOptions) {
      exec(null, null, 'Camera', 'repositionPopover', [given(popoverOptions)]);
    };

    function takePicture(success, failure, options) {
      var o = options || {};
      var args = [given(o.quality), given(o.destinationType), given(o.sourceType),
        given(o.targetWidth), given(o.targetHeight), given(o.encodingType), given(o.mediaType),
        given(o.allowEdit), given(o.correctOrientation), given(o.saveToPhotoAlbum),
        given(o.popoverOptions), given(o.cameraDirection)];
      exec(success, failure, 'Camera', 'takePicture', args);
    }

    module.exports = {
      DestinationType: {DATA_URL: 0, FILE_URI: 1, NATIVE_URI: 2},
      EncodingType: {JPEG: 0, PNG: 1},
      MediaType: {PICTURE: 0, VIDEO: 1, ALLMEDIA: 2},
      PictureSourceType: {PHOTOLIBRARY: 0, CAMERA: 1, SAVEDPHOTOALBUM: 2},
      Direction: {BACK: 0, FRONT: 1},
      PopoverArrowDirection: {ARROW_UP: 1, ARROW_DOWN: 2, ARROW_LEFT: 4, ARROW_RIGHT: 8,
        ARROW_ANY: 15},

      // (success, failure, options), or (options) for a Promise of the picture.
      getPicture: function (success, failure, options) {
        if (noCallbacks(success, failure)) {
          var asked = success === undefined || success === null ? options : success;
          return promised(function (resolve, reject) { takePicture(resolve, reject, asked); });
        }
        takePicture(success, failure, options);
        return new PopoverHandle();
      },
      cleanup: function (success, failure) {
        if (noCallbacks(success, failure)) {
          return promised(function (resolve, reject) {
            exec(function () { resolve(); }, reject, 'Camera', 'cleanup', []);
          });
        }
        exec(success, failure, 'Camera', 'cleanup', []);
      }
    };
  });
})(this);

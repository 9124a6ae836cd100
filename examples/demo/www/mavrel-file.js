// The page side of the file plugin ("File"): a thin layer over exec. Every function takes the
// plugin's arguments in order (undefined for a skipped one), then a success and a failure
// callback; failures receive the file error code (see `errors`) or a message. Without callbacks a
// function answers a Promise, which rejects with a FileError (its `code` and a readable
// `message`). Load after mavrel.js.
//
//   var file = mavrel.require('mavrel/file');
//   file.write('mvlfile://localhost/temporary/a.txt', 'hi', 0, success, failure);
//   var text = await file.readAsText('mvlfile://localhost/temporary/a.txt', 'UTF-8', 0, -1);
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/file', function (require, exports, module) {
    var exec = require('mavrel/exec');

    var errors = {
      NOT_FOUND_ERR: 1, SECURITY_ERR: 2, ABORT_ERR: 3, NOT_READABLE_ERR: 4, ENCODING_ERR: 5,
      NO_MODIFICATION_ALLOWED_ERR: 6, INVALID_STATE_ERR: 7, SYNTAX_ERR: 8,
      INVALID_MODIFICATION_ERR: 9, QUOTA_EXCEEDED_ERR: 10, TYPE_MISMATCH_ERR: 11,
      PATH_EXISTS_ERR: 12
    };

    var messages = {
      1: 'Not found', 2: 'Not allowed', 3: 'Aborted', 4: 'Not readable',
      5: 'Not a valid URL or path', 6: 'Not writable', 7: 'Not possible in this state',
      8: 'Malformed data', 9: 'Not a valid modification', 10: 'Not enough space',
      11: 'A file where a directory was expected, or the other way round', 12: 'Already exists'
    };

    // A failure as an Error: the host's code, or 0 with the host's message.
    function FileError(failure) {
      var code = typeof failure === 'number' ? failure : 0;
      this.code = code;
      this.message = code ? messages[code] || 'File error ' + code : String(failure);
    }
    FileError.prototype = Object.create(Error.prototype);
    FileError.prototype.constructor = FileError;
    FileError.prototype.name = 'FileError';
    Object.keys(errors).forEach(function (name) { FileError[name] = errors[name]; });

    // An action of `arity` arguments, followed by the success and failure callbacks; trailing
    // undefined arguments are left out, so an optional last argument can be skipped.
    function action(name, arity) {
      return function () {
        var args = Array.prototype.slice.call(arguments, 0, arity);
        while (args.length && args[args.length - 1] === undefined) {
          args.pop();
        }
        var success = arguments[arity];
        var failure = arguments[arity + 1];
        if (typeof success !== 'function' && typeof failure !== 'function') {
          return new Promise(function (resolve, reject) {
            exec(resolve, function (error) { reject(new FileError(error)); }, 'File', name, args);
          });
        }
        exec(success || null, failure || null, 'File', name, args);
      };
    }

    // The page addresses entries by URL; names are escaped one path segment at a time.
    function toURL(entry) {
      var path = entry.fullPath.split('/').map(encodeURIComponent).join('/');
      return 'mvlfile://localhost/' + entry.filesystemName + (path.charAt(0) === '/' ? '' : '/') + path;
    }

    module.exports = {
      TEMPORARY: 0,
      PERSISTENT: 1,
      errors: errors,
      FileError: FileError,
      toURL: toURL,
      // (type, size)
      requestFileSystem: action('requestFileSystem', 2),
      requestAllFileSystems: action('requestAllFileSystems', 0),
      requestAllPaths: action('requestAllPaths', 0),
      // (url)
      resolveLocalFileSystemURL: action('resolveLocalFileSystemURI', 1),
      // (directory url, path, {create, exclusive})
      getFile: action('getFile', 3),
      getDirectory: action('getDirectory', 3),
      // (url)
      getParent: action('getParent', 1),
      // (url, {"com.apple.MobileBackup": 1})
      setMetadata: action('setMetadata', 2),
      remove: action('remove', 1),
      removeRecursively: action('removeRecursively', 1),
      // (source url, destination directory url[, new name])
      copyTo: action('copyTo', 3),
      moveTo: action('moveTo', 3),
      getFileMetadata: action('getFileMetadata', 1),
      readEntries: action('readEntries', 1),
      // (url, encoding, start, end)
      readAsText: action('readAsText', 4),
      // (url, start, end); end -1 reads to the end of the file
      readAsDataURL: action('readAsDataURL', 3),
      readAsArrayBuffer: action('readAsArrayBuffer', 3),
      readAsBinaryString: action('readAsBinaryString', 3),
      // (url, text or ArrayBuffer or typed array, position): replaces everything from position on
      write: action('write', 3),
      // (url, size)
      truncate: action('truncate', 2),
      // (disk path)
      testFileExists: action('testFileExists', 1),
      testDirectoryExists: action('testDirectoryExists', 1),
      getFreeDiskSpace: action('getFreeDiskSpace', 0),
      getLocalFilesystemPath: action('_getLocalFilesystemPath', 1)
    };
  });
})(typeof window !== 'undefined' ? window : this);

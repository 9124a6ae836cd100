// The page side of the file transfer plugin ("FileTransfer"). Load after mavrel.js.
//
//   var FileTransfer = mavrel.require('mavrel/filetransfer').FileTransfer;
//   var transfer = new FileTransfer();
//   transfer.onprogress = function (event) { ... event.loaded / event.total ... };
//   transfer.download(url, target, success, failure, trustAllHosts, { headers: {...} });
//   transfer.upload(fileURL, server, success, failure, options, trustAllHosts);
//   transfer.abort();
//
// Without callbacks (the argument after the two addresses is not a function), upload and download
// answer a Promise: transfer.download(url, target, trustAllHosts, options).then(...). Failures are
// FileTransferErrors: the code, the addresses, the HTTP status and a readable message.
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/filetransfer', function (require, exports, module) {
    var exec = require('mavrel/exec');
    var nextId = 0;

    function describe(values) {
      switch (values.code) {
        case FileTransferError.FILE_NOT_FOUND_ERR:
          return 'The file could not be read or written';
        case FileTransferError.INVALID_URL_ERR:
          return 'The address is not valid or not allowed';
        case FileTransferError.CONNECTION_ERR:
          return values.http_status ? 'The server answered HTTP ' + values.http_status :
            'The connection failed';
        case FileTransferError.ABORT_ERR:
          return 'The transfer was aborted';
        default:
          return 'The transfer failed';
      }
    }

    // The plugin's error dictionary, as an Error with the same members and a readable message.
    function FileTransferError(values) {
      this.code = values.code;
      this.source = values.source;
      this.target = values.target;
      this.http_status = values.http_status;
      this.body = values.body;
      this.message = describe(values);
    }
    FileTransferError.prototype = Object.create(Error.prototype);
    FileTransferError.prototype.constructor = FileTransferError;
    FileTransferError.prototype.name = 'FileTransferError';
    FileTransferError.FILE_NOT_FOUND_ERR = 1;
    FileTransferError.INVALID_URL_ERR = 2;
    FileTransferError.CONNECTION_ERR = 3;
    FileTransferError.ABORT_ERR = 4;

    function FileTransfer() {
      this._id = String(++nextId);
      this.onprogress = null;
    }

    function isProgress(message) {
      return !!message && typeof message === 'object' && 'lengthComputable' in message;
    }

    // Sends the action; progress events go to onprogress, the one final answer to the callbacks,
    // or to a Promise when there are none.
    FileTransfer.prototype._start = function (action, args, success, failure) {
      var self = this;
      var promise = null;
      if (typeof success !== 'function') {
        promise = new Promise(function (resolve, reject) {
          success = resolve;
          failure = reject;
        });
      }
      exec(function (message) {
        if (isProgress(message)) {
          if (typeof self.onprogress === 'function') {
            self.onprogress({ lengthComputable: message.lengthComputable, loaded: message.loaded,
              total: message.total, target: self });
          }
          return;
        }
        success(message);
      }, function (error) {
        var value = error && typeof error === 'object' ? new FileTransferError(error) : error;
        if (promise && !(value instanceof FileTransferError)) {
          value = new Error(String(value));
        }
        if (typeof failure === 'function') {
          failure(value);
        }
      }, 'FileTransfer', action, args);
      return promise;
    };

    // (fileURL, server, success, failure, options, trustAllHosts) or (fileURL, server, options,
    // trustAllHosts) for a Promise. options: fileKey, fileName, mimeType, params, chunkedMode,
    // headers, httpMethod.
    FileTransfer.prototype.upload = function (fileURL, server, success, failure, options, trustAllHosts) {
      if (typeof success !== 'function') {
        trustAllHosts = failure;
        options = success;
        success = failure = null;
      }
      options = options || {};
      var headers = options.headers || null;
      var params = options.params || null;
      return this._start('upload', [fileURL, server, options.fileKey || null,
        options.fileName || null, options.mimeType || null, params, !!trustAllHosts,
        options.chunkedMode === undefined ? null : !!options.chunkedMode, headers, this._id,
        options.httpMethod || null], success, failure);
    };

    // (source, target, success, failure, trustAllHosts, options) or (source, target,
    // trustAllHosts, options) for a Promise. options: headers.
    FileTransfer.prototype.download = function (source, target, success, failure, trustAllHosts, options) {
      if (typeof success !== 'function') {
        options = failure;
        trustAllHosts = success;
        success = failure = null;
      }
      options = options || {};
      return this._start('download', [source, target, !!trustAllHosts, this._id,
        options.headers || null], success, failure);
    };

    // The running transfer answers its failure callback with ABORT_ERR.
    FileTransfer.prototype.abort = function () {
      exec(null, null, 'FileTransfer', 'abort', [this._id]);
    };

    module.exports = { FileTransfer: FileTransfer, FileTransferError: FileTransferError };
  });
})(this);

// Mavrel page-side bridge: the global `mavrel` with a small module system, the "mavrel/exec" module
// that carries page calls to native plugins and their results back, and the page's lifecycle
// events ("deviceready" is sticky: a listener added after it fired runs at once), and the URL the
// application was opened with (held until the page takes it through `handleOpenURL` or "openurl").
(function (global) {
  'use strict';

  if (global.mavrel) {
    return;
  }

  // Modules.

  var definitions = {};
  var modules = {};

  function define(id, factory) {
    if (Object.prototype.hasOwnProperty.call(definitions, id)) {
      throw new Error('module ' + id + ' is already defined');
    }
    definitions[id] = factory;
  }

  function require(id) {
    if (Object.prototype.hasOwnProperty.call(modules, id)) {
      return modules[id].exports;
    }
    if (!Object.prototype.hasOwnProperty.call(definitions, id)) {
      throw new Error('module ' + id + ' not found');
    }
    var module = { id: id, exports: {} };
    modules[id] = module;
    definitions[id](require, module.exports, module);
    return module.exports;
  }

  // Base64, for binary values in both directions.

  var alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  var decodeTable = new Uint8Array(256).fill(255);
  for (var a = 0; a < alphabet.length; a++) {
    decodeTable[alphabet.charCodeAt(a)] = a;
  }
  // Pairs of characters for 12 bits at a time halve the work of encoding.
  var pairs = new Array(4096);
  for (var p = 0; p < 4096; p++) {
    pairs[p] = alphabet[p >> 6] + alphabet[p & 63];
  }

  // Engines with the built-in conversions do them natively, many times faster than script.
  var nativeBase64 = typeof Uint8Array.prototype.toBase64 === 'function' &&
    typeof Uint8Array.fromBase64 === 'function';

  function toBase64(bytes) {
    if (nativeBase64) {
      return bytes.toBase64();
    }
    var chunks = [];
    var chunk = '';
    var i = 0;
    var end = bytes.length - (bytes.length % 3);
    for (; i < end; i += 3) {
      var n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      chunk += pairs[n >> 12] + pairs[n & 4095];
      if (chunk.length >= 8192) {
        chunks.push(chunk);
        chunk = '';
      }
    }
    var rest = bytes.length - end;
    if (rest === 1) {
      var one = bytes[end] << 16;
      chunk += pairs[one >> 12] + '==';
    } else if (rest === 2) {
      var two = (bytes[end] << 16) | (bytes[end + 1] << 8);
      chunk += pairs[two >> 12] + alphabet[(two >> 6) & 63] + '=';
    }
    chunks.push(chunk);
    return chunks.join('');
  }

  // Skips every character outside the alphabet, like the host's decoder.
  function fromBase64(text) {
    if (nativeBase64) {
      try {
        return Uint8Array.fromBase64(text, { lastChunkHandling: 'loose' }).buffer;
      } catch (error) {
        // Characters outside the alphabet: the script decoder below skips them.
      }
    }
    var out = new Uint8Array(Math.ceil(text.length / 4) * 3);
    var o = 0;
    var group = 0;
    var count = 0;
    for (var i = 0; i < text.length; i++) {
      var code = text.charCodeAt(i);
      var value = code < 256 ? decodeTable[code] : 255;
      if (value === 255) {
        continue;
      }
      group = (group << 6) | value;
      if (++count === 4) {
        out[o++] = (group >> 16) & 255;
        out[o++] = (group >> 8) & 255;
        out[o++] = group & 255;
        group = 0;
        count = 0;
      }
    }
    if (count === 2) {
      out[o++] = (group >> 4) & 255;
    } else if (count === 3) {
      out[o++] = (group >> 10) & 255;
      out[o++] = (group >> 2) & 255;
    }
    return out.buffer.slice(0, o);
  }

  // Lifecycle events.

  var stickyFired = {};
  var documentAddEventListener = document.addEventListener;
  var documentRemoveEventListener = document.removeEventListener;

  document.addEventListener = function (type, listener, options) {
    documentAddEventListener.call(document, type, listener, options);
    if (type === 'openurl') {
      openURLListenerAdded(listener, !!(options && options.once));
    }
    if (!stickyFired[type]) {
      return;
    }
    // The event happened before this listener came: run it now, as if it had been there.
    if (typeof listener === 'function') {
      listener.call(document, stickyFired[type]);
    } else if (listener && typeof listener.handleEvent === 'function') {
      listener.handleEvent(stickyFired[type]);
    }
  };

  document.removeEventListener = function (type, listener, options) {
    documentRemoveEventListener.call(document, type, listener, options);
    if (type === 'openurl') {
      openURLListeners = openURLListeners.filter(function (entry) {
        return entry.listener !== listener;
      });
    }
  };

  function createEvent(type, data) {
    var event = document.createEvent('Events');
    event.initEvent(type, false, false);
    if (data) {
      for (var key in data) {
        if (Object.prototype.hasOwnProperty.call(data, key)) {
          event[key] = data[key];
        }
      }
    }
    return event;
  }

  // Listeners always run before this returns; `bNoDetach` (the host is about to be suspended)
  // asks for exactly that.
  function fireDocumentEvent(type, data, bNoDetach) {
    document.dispatchEvent(createEvent(type, data));
  }

  function fireWindowEvent(type, data) {
    global.dispatchEvent(createEvent(type, data));
  }

  function fireStickyDocumentEvent(type) {
    if (stickyFired[type]) {
      return;
    }
    var event = createEvent(type);
    stickyFired[type] = event;
    document.dispatchEvent(event);
  }

  // The URL the application was opened with. The host calls the global `handleOpenURL` once the
  // page is ready; a page that defines it later (after an await, in a module) or that listens for
  // the document event "openurl" gets it all the same: the library holds each URL until the
  // handler or a listener is there, and reports those never taken when the page goes.
  var openURLHandler = null;
  var openURLListeners = [];
  var heldURLs = [];

  function receiveOpenURL(url) {
    url = String(url);
    if (typeof openURLHandler === 'function') {
      openURLHandler.call(global, url);
    } else if (openURLListeners.length) {
      // Listeners added with `once` are gone after this event.
      openURLListeners = openURLListeners.filter(function (entry) { return !entry.once; });
      document.dispatchEvent(createEvent('openurl', { url: url, detail: { url: url } }));
    } else {
      heldURLs.push(url);
    }
  }

  // On a later turn, so the page's own code that defined the handler has finished.
  function deliverHeldURLs() {
    setTimeout(function () {
      heldURLs.splice(0).forEach(function (url) {
        try {
          receiveOpenURL(url);
        } catch (error) {
          console.error('mavrel: handling the opened URL ' + url + ' failed: ' + error);
        }
      });
    }, 0);
  }

  function openURLListenerAdded(listener, once) {
    var known = openURLListeners.some(function (entry) { return entry.listener === listener; });
    if (!listener || known) {
      return;
    }
    openURLListeners.push({ listener: listener, once: once });
    if (heldURLs.length) {
      deliverHeldURLs();
    }
  }

  function reportUntakenURLs() {
    heldURLs.splice(0).forEach(function (url) {
      console.warn('mavrel: the page never took the URL it was opened with: ' + url +
        ' (define handleOpenURL or listen for the document event "openurl")');
    });
  }

  function installOpenURLHandler() {
    var existing = Object.getOwnPropertyDescriptor(global, 'handleOpenURL');
    // A function declared by an earlier script cannot be replaced; it is in time anyway.
    if (existing && !existing.configurable) {
      return;
    }
    if (existing && typeof existing.value === 'function') {
      openURLHandler = existing.value;
    }
    Object.defineProperty(global, 'handleOpenURL', {
      configurable: true,
      enumerable: true,
      // The host asks `typeof handleOpenURL === 'function'`: the library takes what comes early.
      get: function () {
        return typeof openURLHandler === 'function' ? openURLHandler : receiveOpenURL;
      },
      set: function (handler) {
        openURLHandler = handler;
        if (typeof handler === 'function' && heldURLs.length) {
          deliverHeldURLs();
        }
      }
    });
    global.addEventListener('pagehide', reportUntakenURLs);
    global.addEventListener('unload', reportUntakenURLs);
    var close = global.close;
    if (typeof close === 'function') {
      global.close = function () {
        reportUntakenURLs();
        return close.apply(global, arguments);
      };
    }
  }

  installOpenURLHandler();

  // What the Promise forms of the page modules reject with when the person cancels a picker or
  // closes a dialog without an answer, so `await` tells a cancel from a failure.
  function CancelError(message, code) {
    this.message = message || 'cancelled';
    this.cancelled = true;
    if (code !== undefined) {
      this.code = code;
    }
    Object.defineProperty(this, 'stack', { value: new Error(this.message).stack,
                                           configurable: true, writable: true });
  }
  CancelError.prototype = Object.create(Error.prototype);
  CancelError.prototype.constructor = CancelError;
  CancelError.prototype.name = 'CancelError';

  var mavrel = {
    version: '@MAVREL_VERSION@',
    define: define,
    require: require,
    fireDocumentEvent: fireDocumentEvent,
    fireWindowEvent: fireWindowEvent,
    CancelError: CancelError,
    callbackId: Math.floor(Math.random() * 2000000000),
    callbacks: {},
    callbackStatus: {
      NO_RESULT: 0,
      OK: 1,
      CLASS_NOT_FOUND_EXCEPTION: 2,
      ILLEGAL_ACCESS_EXCEPTION: 3,
      INSTANTIATION_EXCEPTION: 4,
      MALFORMED_URL_EXCEPTION: 5,
      IO_EXCEPTION: 6,
      INVALID_ACTION: 7,
      JSON_EXCEPTION: 8,
      ERROR: 9
    },
    // The older answer path: a result map {status, message, keepCallback}.
    callbackSuccess: function (callbackId, result) {
      mavrel.callbackFromNative(callbackId, true, result.status, [result.message],
        result.keepCallback);
    },
    callbackError: function (callbackId, result) {
      mavrel.callbackFromNative(callbackId, false, result.status, [result.message],
        result.keepCallback);
    },
    callbackFromNative: function (callbackId, isSuccess, status, args, keepCallback) {
      var callback = mavrel.callbacks[callbackId];
      if (!callback) {
        return;
      }
      try {
        if (isSuccess && status === mavrel.callbackStatus.OK) {
          if (callback.success) {
            callback.success.apply(null, args);
          }
        } else if (!isSuccess && callback.fail) {
          callback.fail.apply(null, args);
        } else if (isSuccess && !keepCallback && callback.ended) {
          // The host ended the call without a result: a picker cancelled, a dialog closed.
          callback.ended();
        }
      } catch (error) {
        console.error('Error in ' + (isSuccess ? 'Success' : 'Error') + ' callbackId: ' +
          callbackId + ' : ' + error);
      } finally {
        if (!keepCallback) {
          delete mavrel.callbacks[callbackId];
        }
      }
    }
  };
  global.mavrel = mavrel;

  // The exec bridge.

  define('mavrel/exec', function (require, exports, module) {
    var modes = { MESSAGE: 'message', IFRAME_NAV: 'iframe', HASH: 'hash' };
    // What one message to the host may carry: the host refuses more. Batches are split to fit;
    // a call too large for a message of its own fails.
    var maxMessageLength = 64 * 1024 * 1024;
    var maxMessageCommands = 10000;
    var commandQueue = [];
    var commandLengths = [];
    // Beside each queued command: null, or its binary arguments when they wait for the lane
    // (their places in the text hold numbered placeholders), with what the text is made of.
    var commandBinaries = [];
    // The lane's binary arguments are numbered on from here; the host finds a batch's buffers by
    // the number of its first.
    var nextLaneBuffer = 0;
    // A batch's buffers on the lane, beside its text: the host takes no more in one frame.
    var maxLaneBytes = 128 * 1024 * 1024;
    var isInContextOfEvalJs = 0;
    var flushScheduled = false;
    var signalFrame = null;
    var signalCount = 0;
    var hashToggle = false;

    function messenger() {
      var webkit = global.webkit;
      return webkit && webkit.messageHandlers && webkit.messageHandlers.mavrel;
    }

    var bridgeMode = messenger() ? modes.MESSAGE : modes.IFRAME_NAV;
    // The host's own lane beside WebKit's messages, where the web process gave this document one:
    // it carries the same batches. Taken now, so a later script cannot swap it.
    var lane = typeof global.__mavrelLane === 'function' ? global.__mavrelLane : null;

    function isBinary(value) {
      return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
    }

    function binaryBytes(value) {
      if (value instanceof ArrayBuffer) {
        return new Uint8Array(value);
      }
      return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    }

    function massageArgsJsToNative(args) {
      if (!args || !args.length) {
        return [];
      }
      var massaged = [];
      for (var i = 0; i < args.length; i++) {
        var arg = args[i];
        massaged.push(isBinary(arg) ?
          { MVLType: 'ArrayBuffer', data: toBase64(binaryBytes(arg)) } : arg);
      }
      return massaged;
    }

    // The call's text with numbered placeholders for its binary arguments, whose bytes (copied
    // now, as Base64 would be) go beside; none when it has no binary argument.
    function laneBinaries(callbackId, service, action, args) {
      var at = [];
      for (var i = 0; args && i < args.length; i++) {
        if (isBinary(args[i])) {
          at.push(i);
        }
      }
      if (!at.length) {
        return null;
      }
      var placed = Array.prototype.slice.call(args);
      var buffers = [];
      var size = 0;
      at.forEach(function (index) {
        var bytes = binaryBytes(placed[index]).slice();
        size += bytes.length;
        buffers.push(bytes);
        placed[index] = { MVLType: 'ArrayBuffer', lane: nextLaneBuffer++ };
      });
      return { head: [callbackId, service, action], args: placed, at: at, buffers: buffers,
               size: size };
    }

    // The text of a call that waited for the lane, as the message path carries it.
    function withBase64(binaries) {
      var args = binaries.args.slice();
      binaries.at.forEach(function (index, i) {
        args[index] = { MVLType: 'ArrayBuffer', data: toBase64(binaries.buffers[i]) };
      });
      return JSON.stringify(binaries.head.concat([args]));
    }

    // The queue's calls as the message path carries them, from `start` on.
    function binariesAsBase64(start) {
      for (var i = start || 0; i < commandQueue.length; i++) {
        if (commandBinaries[i]) {
          commandQueue[i] = withBase64(commandBinaries[i]);
          commandLengths[i] = utf8Length(commandQueue[i]);
          commandBinaries[i] = null;
        }
      }
    }

    // One character per byte, made in slices: an argument list has a limit.
    function binaryString(buffer) {
      var bytes = new Uint8Array(buffer);
      var slices = [];
      for (var i = 0; i < bytes.length; i += 32768) {
        slices.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 32768)));
      }
      return slices.join('');
    }

    function massageMessageNativeToJs(message) {
      if (message && message.MVLType === 'BinaryString' && message.bytes instanceof ArrayBuffer) {
        return binaryString(message.bytes);
      }
      if (message && message.MVLType === 'ArrayBuffer') {
        // The fast lane hands the bytes over as they are.
        return message.bytes instanceof ArrayBuffer ? message.bytes : fromBase64(message.data);
      }
      return message;
    }

    function convertMessageToArgsNativeToJs(message) {
      if (message && message.MVLType === 'MultiPart') {
        return message.messages.map(massageMessageNativeToJs);
      }
      return [massageMessageNativeToJs(message)];
    }

    // The host counts a message in UTF-8 bytes. JSON text holds no lone surrogate.
    function utf8Length(text) {
      if (!/[^\x00-\x7f]/.test(text)) {
        return text.length;
      }
      var length = 0;
      for (var i = 0; i < text.length; i++) {
        var code = text.charCodeAt(i);
        length += code < 0x80 ? 1 : code < 0x800 || (code >= 0xd800 && code < 0xe000) ? 2 : 3;
      }
      return length;
    }

    function refuse(callbackId, message) {
      console.error('mavrel: ' + message);
      if (callbackId === 'INVALID') {
        return;
      }
      Promise.resolve().then(function () {
        mavrel.callbackFromNative(callbackId, false, mavrel.callbackStatus.ERROR, [message], false);
      });
    }

    // Callback ids reach the host, which accepts only these characters.
    function callbackIdFor(service) {
      var prefix = String(service).replace(/[^A-Za-z0-9._-]/g, '_').slice(0, 80);
      return prefix + mavrel.callbackId++;
    }

    function signalHost() {
      if (bridgeMode === modes.MESSAGE && (lane || messenger())) {
        if (!flushScheduled) {
          flushScheduled = true;
          // Every call of this turn travels in one message.
          Promise.resolve().then(flushToMessenger);
        }
        return;
      }
      if (bridgeMode === modes.HASH) {
        hashToggle = !hashToggle;
        global.location.hash = (hashToggle ? '%01' : '%02') +
          encodeURIComponent(nativeFetchMessages());
        return;
      }
      signalWithFrame();
    }

    function signalWithFrame() {
      if (!signalFrame || !signalFrame.parentNode) {
        signalFrame = document.createElement('iframe');
        signalFrame.style.display = 'none';
        (document.body || document.documentElement).appendChild(signalFrame);
      }
      signalFrame.src = 'qix://ready/' + (++signalCount);
    }

    // False once the lane is gone: its batch and those after it take the messenger.
    function sentOnLane(batch, buffers, first) {
      if (!lane) {
        return false;
      }
      if (lane(batch, buffers, first)) {
        return true;
      }
      lane = null;
      console.warn('mavrel: the fast lane closed; calls go on through the message path');
      return false;
    }

    function flushToLane() {
      while (lane && commandQueue.length) {
        var laneBatch = fetchForLane();
        if (!sentOnLane(laneBatch.text, laneBatch.buffers, laneBatch.first)) {
          var fallback = messenger();
          if (fallback) {
            fallback.postMessage(laneBatch.asMessage());
          }
        }
      }
    }

    function flushToMessenger() {
      flushScheduled = false;
      flushToLane();
      var target = messenger();
      if (!target) {
        // The messenger went before the flush: the commands wait for the host to fetch them.
        if (commandQueue.length) {
          signalWithFrame();
        }
        return;
      }
      var batch;
      while ((batch = nativeFetchMessages())) {
        target.postMessage(batch);
      }
    }

    // `ended`, optional, hears the host end the call without a result.
    function exec(success, fail, service, action, args, ended) {
      if (typeof service !== 'string' || typeof action !== 'string') {
        throw new TypeError('exec needs a service and an action name');
      }
      var callbackId = 'INVALID';
      if (success || fail || ended) {
        callbackId = callbackIdFor(service);
        mavrel.callbacks[callbackId] = { success: success, fail: fail,
                                         ended: typeof ended === 'function' ? ended : null };
      }
      var binaries = lane ? laneBinaries(callbackId, service, action, args) : null;
      var command = JSON.stringify(binaries ? binaries.head.concat([binaries.args]) :
        [callbackId, service, action, massageArgsJsToNative(args)]);
      var length = utf8Length(command);
      if (length + 2 > maxMessageLength || (binaries && binaries.size > maxLaneBytes)) {
        var size = binaries ? length + binaries.size : length;
        var most = binaries ? maxLaneBytes : maxMessageLength - 2;
        refuse(callbackId, 'The call ' + service + '.' + action + ' is too large for the host: ' +
          size + ' bytes, more than the ' + most + ' one message may carry.');
        return;
      }
      commandQueue.push(command);
      commandLengths.push(length);
      commandBinaries.push(binaries);
      // Inside a host evaluation the host fetches the queue with its answer.
      if (!isInContextOfEvalJs && commandQueue.length === 1) {
        signalHost();
      }
    }

    // The first commands that fit into one frame of the lane, their buffers beside.
    function fetchForLane() {
      var count = 0;
      var length = 2;
      var size = 0;
      var buffers = [];
      var first = 0;
      while (count < commandQueue.length && count < maxMessageCommands) {
        var binaries = commandBinaries[count];
        var more = binaries ? binaries.size : 0;
        if (count > 0 && (length + 1 + commandLengths[count] > maxMessageLength ||
                          size + more > maxLaneBytes)) {
          break;
        }
        if (binaries) {
          first = buffers.length ? first : binaries.args[binaries.at[0]].lane;
          buffers.push.apply(buffers, binaries.buffers);
        }
        length += 1 + commandLengths[count];
        size += more;
        count++;
      }
      var texts = commandQueue.splice(0, count);
      var taken = commandBinaries.splice(0, count);
      commandLengths.splice(0, count);
      if (commandQueue.length) {
        Promise.resolve().then(function () {
          if (commandQueue.length) {
            signalHost();
          }
        });
      }
      return {
        text: '[' + texts.join(',') + ']',
        buffers: buffers,
        first: first,
        asMessage: function () {
          return '[' + texts.map(function (text, i) {
            return taken[i] ? withBase64(taken[i]) : text;
          }).join(',') + ']';
        }
      };
    }

    // The first commands that fit into one message; those left over signal the host again.
    function nativeFetchMessages() {
      // On the lane what waits leaves as batches of its own, binary arguments as bytes beside
      // them; the same socket brings them to the host ahead of the answer, so the order holds.
      flushToLane();
      if (!commandQueue.length) {
        return '';
      }
      binariesAsBase64();
      var count = 1;
      var length = commandLengths[0] + 2;
      while (count < commandQueue.length && count < maxMessageCommands &&
             length + 1 + commandLengths[count] <= maxMessageLength) {
        length += 1 + commandLengths[count];
        count++;
      }
      if (count === commandQueue.length) {
        var batch = '[' + commandQueue.join(',') + ']';
        commandQueue.length = 0;
        commandLengths.length = 0;
        commandBinaries.length = 0;
        return batch;
      }
      var first = '[' + commandQueue.splice(0, count).join(',') + ']';
      commandLengths.splice(0, count);
      commandBinaries.splice(0, count);
      Promise.resolve().then(function () {
        if (commandQueue.length) {
          signalHost();
        }
      });
      return first;
    }

    function nativeCallback(callbackId, status, message, keepCallback) {
      isInContextOfEvalJs++;
      try {
        var success = status === mavrel.callbackStatus.OK ||
          status === mavrel.callbackStatus.NO_RESULT;
        mavrel.callbackFromNative(callbackId, success, status,
          convertMessageToArgsNativeToJs(message), keepCallback === 1 || keepCallback === true);
      } finally {
        isInContextOfEvalJs--;
      }
      return nativeFetchMessages();
    }

    function nativeEvalAndFetch(func) {
      isInContextOfEvalJs++;
      try {
        func();
      } finally {
        isInContextOfEvalJs--;
      }
      return nativeFetchMessages();
    }

    exec.jsToNativeModes = modes;
    exec.setJsToNativeBridgeMode = function (mode) {
      if (mode !== modes.MESSAGE && mode !== modes.IFRAME_NAV && mode !== modes.HASH) {
        throw new Error('unknown bridge mode ' + mode);
      }
      bridgeMode = mode;
    };
    exec.getJsToNativeBridgeMode = function () {
      return bridgeMode;
    };
    exec.maxMessageLength = maxMessageLength;
    exec.maxMessageCommands = maxMessageCommands;
    exec.nativeFetchMessages = nativeFetchMessages;
    exec.nativeCallback = nativeCallback;
    exec.nativeEvalAndFetch = nativeEvalAndFetch;
    exec.base64 = { encode: function (value) { return toBase64(binaryBytes(value)); },
                    decode: fromBase64 };
    module.exports = exec;
  });

  // The console logger plugin, reached as the service "Console".
  define('mavrel/console', function (require, exports, module) {
    var exec = require('mavrel/exec');
    function text(args) {
      return Array.prototype.map.call(args, function (arg) {
        if (typeof arg === 'string') {
          return arg;
        }
        try {
          return JSON.stringify(arg);
        } catch (error) {
          return String(arg);
        }
      }).join(' ');
    }
    function logAt(level) {
      return function () {
        exec(null, null, 'Console', 'logLevel', [level, text(arguments)]);
      };
    }
    module.exports = {
      log: logAt('LOG'),
      info: logAt('INFO'),
      warn: logAt('WARN'),
      error: logAt('ERROR')
    };
  });

  // Named tests of an app's test page. `mavrel test` runs them one after the other once
  // "deviceready" has fired, and reads each outcome from a console line of its own.
  define('mavrel/test', function (require, exports, module) {
    var kDefaultTimeout = 10000;
    var kLongestMessage = 4000;
    var log = console.log;
    var registered = [];
    var next = 0;
    var running = null;
    var started = false;
    var token = '';

    // Text that JSON can carry to the host: lone surrogates become U+FFFD.
    function wellFormed(value) {
      var text = String(value);
      var out = '';
      for (var i = 0; i < text.length; i++) {
        var c = text.charCodeAt(i);
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
          var d = text.charCodeAt(i + 1);
          if (d >= 0xdc00 && d <= 0xdfff) {
            out += text[i] + text[i + 1];
            i++;
            continue;
          }
        }
        out += c >= 0xd800 && c <= 0xdfff ? '\ufffd' : text[i];
      }
      return out;
    }

    // One ASCII line, whatever the names and messages hold.
    function lineOf(record) {
      return JSON.stringify(record).replace(/[\u007f-\uffff]/g, function (c) {
        return '\\u' + ('0000' + c.charCodeAt(0).toString(16)).slice(-4);
      });
    }

    function send(record) {
      log.call(console, 'mavrel-test ' + token + ' ' + lineOf(record));
    }

    function reason(error) {
      var text;
      if (error instanceof Error) {
        text = String(error);
      } else if (typeof error === 'string') {
        text = error;
      } else {
        try {
          text = JSON.stringify(error);
        } catch (ignored) {
        }
        if (text === undefined) {
          text = String(error);
        }
      }
      text = wellFormed(text);
      return text.length > kLongestMessage ? text.substring(0, kLongestMessage) + '…' : text;
    }

    function runNext() {
      if (next >= registered.length) {
        send({ event: 'done' });
        return;
      }
      var entry = registered[next++];
      running = entry;
      var begun = Date.now();
      var settled = false;
      var timer = null;
      function finish(ok, kind, error) {
        if (settled) {
          return;
        }
        settled = true;
        running = null;
        if (timer !== null) {
          clearTimeout(timer);
        }
        send({ event: 'result', name: entry.name, ok: ok, kind: kind,
               message: ok ? '' : reason(error), ms: Date.now() - begun });
        setTimeout(runNext, 0);
      }
      var outcome;
      try {
        outcome = entry.fn();
      } catch (error) {
        finish(false, 'threw', error);
        return;
      }
      if (!outcome || typeof outcome.then !== 'function') {
        finish(true, '');
        return;
      }
      timer = setTimeout(function () {
        finish(false, 'timeout', 'timed out after ' + entry.timeout + ' ms');
      }, entry.timeout);
      try {
        outcome.then(function () { finish(true, ''); },
          function (error) { finish(false, 'rejected', error); });
      } catch (error) {
        finish(false, 'threw', error);
      }
    }

    // Registers a test: `fn` passes unless it throws, or returns a promise that rejects or
    // does not settle within `options.timeout` milliseconds (10 s).
    function test(name, fn, options) {
      if (typeof fn !== 'function') {
        throw new TypeError('mavrel/test: the test "' + name + '" needs a function');
      }
      var timeout = options && Number(options.timeout) > 0 ? Number(options.timeout) :
        kDefaultTimeout;
      registered.push({ name: wellFormed(name), fn: fn, timeout: timeout });
    }

    // Started by the host, with the token its report lines carry: answers the names registered
    // so far; later ones run as well.
    function run(runToken) {
      if (started) {
        throw new Error('mavrel/test: the tests have started already');
      }
      started = true;
      token = String(runToken);
      setTimeout(runNext, 0);
      return JSON.stringify({ tests: registered.map(function (entry) { return entry.name; }),
                              token: token });
    }

    function isAnswer(answer) {
      return answer !== null && typeof answer === 'object' && !Array.isArray(answer);
    }

    // Answers to the screens of the test that runs, taken before the devices file's; those it
    // leaves are dropped when it ends. The host hears them before any later call of the page.
    function answers(list) {
      if (running === null) {
        throw new Error('mavrel/test: answers() belongs in a test that runs');
      }
      if (!Array.isArray(list) || !list.every(isAnswer)) {
        throw new TypeError('mavrel/test: answers() takes a list of answer objects');
      }
      var record = { event: 'answers', name: running.name, answers: list };
      // The host reads one console line of at most 4096 characters.
      if (lineOf(record).length > kLongestMessage) {
        throw new RangeError('mavrel/test: these answers are too long for one call; ' +
          'give them in several');
      }
      send(record);
    }

    function assert(value, message) {
      if (!value) {
        throw new Error(message || 'assertion failed');
      }
    }

    function assertEqual(actual, expected, message) {
      var same = actual === expected ||
        (typeof actual === 'object' && JSON.stringify(actual) === JSON.stringify(expected));
      if (!same) {
        throw new Error((message ? message + ': ' : '') + 'expected ' +
          JSON.stringify(expected) + ', got ' + JSON.stringify(actual));
      }
    }

    module.exports = { test: test, answers: answers, assert: assert, assertEqual: assertEqual,
                       run: run };
  });

  mavrel.exec = require('mavrel/exec');

  function whenDocumentReady(work) {
    if (document.readyState === 'loading') {
      documentAddEventListener.call(document, 'DOMContentLoaded', work, false);
    } else {
      setTimeout(work, 0);
    }
  }

  whenDocumentReady(function () {
    fireStickyDocumentEvent('deviceready');
  });
})(typeof window !== 'undefined' ? window : this);

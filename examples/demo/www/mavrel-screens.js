// The page side of the splash screen ("SplashScreen") and status bar ("StatusBar") plugins. Load
// after mavrel.js.
//
//   mavrel.require('mavrel/splashscreen').hide();
//   var statusBar = mavrel.require('mavrel/statusbar');
//   statusBar.overlaysWebView(false);
//   statusBar.backgroundColorByHexString('#1e3a5f');
//   statusBar.styleLightContent();
//   statusBar.addEventListener('tap', function () { ... scroll to the top ... });
//   statusBar.hide(); statusBar.isVisible  // false once the host has answered
//
// In a desktop window the window's header bar plays the status bar.
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/splashscreen', function (require, exports, module) {
    var exec = require('mavrel/exec');
    module.exports = {
      show: function () { exec(null, null, 'SplashScreen', 'show', []); },
      hide: function () { exec(null, null, 'SplashScreen', 'hide', []); }
    };
  });

  global.mavrel.define('mavrel/statusbar', function (require, exports, module) {
    var exec = require('mavrel/exec');
    var listeners = { tap: [], visibility: [] };
    function call(action, args) {
      exec(null, null, 'StatusBar', action, args || []);
    }
    var statusBar = {
      isVisible: true,
      overlaysWebView: function (overlays) { call('overlaysWebView', [!!overlays]); },
      styleDefault: function () { call('styleDefault'); },
      styleLightContent: function () { call('styleLightContent'); },
      styleBlackTranslucent: function () { call('styleBlackTranslucent'); },
      styleBlackOpaque: function () { call('styleBlackOpaque'); },
      backgroundColorByName: function (name) { call('backgroundColorByName', [name]); },
      backgroundColorByHexString: function (hex) { call('backgroundColorByHexString', [hex]); },
      hide: function () { call('hide'); },
      show: function () { call('show'); },
      // "tap": the status bar was clicked; "visibility": it was hidden or shown (true: shown).
      addEventListener: function (type, listener) {
        if (listeners[type] && typeof listener === 'function') {
          listeners[type].push(listener);
        }
      }
    };
    function fire(type, value) {
      listeners[type].slice().forEach(function (listener) { listener(value); });
    }
    document.addEventListener('deviceready', function () {
      exec(function (message) {
        if (message && message.type === 'tap') {
          fire('tap', message);
          return;
        }
        statusBar.isVisible = !!message;
        fire('visibility', statusBar.isVisible);
      }, null, 'StatusBar', '_ready', []);
    }, false);
    module.exports = statusBar;
  });
})(this);

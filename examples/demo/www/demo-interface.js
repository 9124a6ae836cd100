// The demo's interface section: dialogs, beep and vibration, the status bar (the window's header
// bar) and the in-app browser, whose page's title is read back through injected script.
(function () {
  'use strict';

  function show(text, ok) {
    var item = document.createElement('li');
    item.className = ok ? 'ok' : 'failed';
    item.textContent = text;
    document.getElementById('interface').appendChild(item);
    window.console.log((ok ? 'answer: ' : 'FAILED: ') + text);
  }

  function on(id, handler) {
    document.getElementById(id).addEventListener('click', handler);
  }

  // Opens the browser's page and reads its title back through injected script.
  function readBrowserTitle(options) {
    var ref = mavrel.require('mavrel/inappbrowser').open('browser-page.html', '_blank', options);
    ref.addEventListener('loadstop', function () {
      ref.executeScript({ code: 'document.title' }, function (values) {
        show('in-app browser page title: ' + values[0], true);
      });
    });
    ref.addEventListener('loaderror', function (event) {
      show('in-app browser: ' + event.message, false);
    });
    ref.addEventListener('exit', function () { show('in-app browser closed', true); });
    return ref;
  }

  document.addEventListener('deviceready', function () {
    var notification = mavrel.require('mavrel/notification');
    var vibration = mavrel.require('mavrel/vibration');
    var statusBar = mavrel.require('mavrel/statusbar');

    on('alert', function () {
      notification.alert('Hello from the host.', function (button) {
        show('alert closed with button ' + button, true);
      }, 'Alert', 'Fine');
    });
    on('confirm', function () {
      notification.confirm('Keep the changes?', function (button) {
        show('confirm answered ' + (button === 1 ? 'Keep' : 'Discard'), true);
      }, 'Confirm', ['Keep', 'Discard']);
    });
    on('prompt', function () {
      notification.prompt('Your name?', function (answer) {
        show('prompt answered ' + answer.buttonIndex + ': ' + answer.input1, true);
      }, 'Prompt', ['OK', 'Cancel'], 'Ada');
    });
    on('beep', function () { notification.beep(2); show('beep twice', true); });
    on('vibrate', function () { vibration.vibrate(300); show('vibrate 300 ms', true); });
    on('statusbar', function () {
      if (statusBar.isVisible) {
        statusBar.hide();
      } else {
        statusBar.show();
      }
    });
    statusBar.addEventListener('visibility', function (visible) {
      show('status bar ' + (visible ? 'shown' : 'hidden'), true);
    });
    statusBar.addEventListener('tap', function () {
      show('status bar tapped', true);
      window.scrollTo(0, 0);
    });
    on('browser', function () { readBrowserTitle('location=yes,toolbarposition=top'); });

    // Once at start: the browser over the page, and a dialog over both that closes it.
    var ref = readBrowserTitle('location=yes,closebuttoncaption=Back');
    // Screens are answered in the order they show: later sections wait for this one.
    window.demoAlertClosed = new Promise(function (resolve) {
      notification.alert('The in-app browser shows a page of its own; its title comes back ' +
        'through injected script.', function () { ref.close(); resolve(); }, 'In-app browser',
        'Close it');
    });
  });
})();

// Tests that a page runs the same whichever form of the page library it loads: each page hands
// in the modules as it got them, by <script> tags or by import.
function registerCases(m) {
  var t = m.test;

  t.test('the library is ready and names its version', function () {
    t.assert(/^\d+\.\d+\.\d+/.test(m.mavrel.version), 'version ' + m.mavrel.version);
    t.assert(window.mavrel === m.mavrel, 'the page sees one global mavrel');
  });

  t.test('a file written is read back', function () {
    return m.file.getFile('mvlfile://localhost/temporary', 'forms.txt', { create: true })
      .then(function (entry) {
        var url = m.file.toURL(entry);
        return m.file.write(url, 'héllo from a page', 0).then(function () {
          return m.file.readAsText(url, 'UTF-8', 0, -1);
        });
      }).then(function (text) {
        t.assertEqual(text, 'héllo from a page');
      });
  });

  t.test('device information comes from the host', function () {
    return m.device.getInfo().then(function (info) {
      t.assert(typeof info.platform === 'string' && info.platform.length > 0,
        'platform ' + info.platform);
    });
  });

  t.test('a dialog closed without an answer rejects with CancelError', function () {
    t.answers([{ screen: 'dialog', cancel: true }]);
    return m.notification.confirm('Sure?').then(function () {
      throw new Error('the dialog was answered');
    }, function (error) {
      t.assert(error instanceof m.CancelError && error.cancelled === true, String(error));
    });
  });

  t.test('exec carries a call to a plugin and its answer back', function () {
    return new Promise(function (resolve, reject) {
      m.exec(resolve, reject, 'Device', 'getDeviceInfo', []);
    }).then(function (info) {
      t.assert(typeof info.uuid === 'string', JSON.stringify(info));
    });
  });
}

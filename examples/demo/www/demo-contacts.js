// The demo's contacts section: saves a contact, finds it by name, removes it, and offers the
// people picker on a button. Headless, the page's window waits for these answers before it closes.
(function () {
  'use strict';

  var contacts = mavrel.require('mavrel/contacts');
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
    document.getElementById('contacts').appendChild(item);
    window.console.log((ok ? 'answer: ' : 'FAILED: ') + text);
  }

  function failed(what) {
    return function (error) {
      show('contacts: ' + what + ' -> error ' + error.code, false);
      finish();
    };
  }

  function finish() {
    if (--busy === 0 && closeAsked) {
      close();
    }
  }

  function run() {
    busy++;
    var name = { givenName: 'Demo', familyName: 'Contact ' + Date.now() };
    contacts.save({ name: name, phoneNumbers: [{ type: 'mobile', value: '+1 555 0100' }] })
      .then(function (saved) {
        show('contacts: saved ' + saved.name.formatted + ' as ' + saved.id, true);
        return contacts.find(['name'], { filter: name.familyName, multiple: true })
          .then(function (found) {
            show('contacts: found ' + found.length + ' named ' + name.familyName +
              ', phone ' + found[0].phoneNumbers[0].value, found.length === 1);
            return contacts.remove(saved.id);
          })
          .then(function () {
            show('contacts: removed ' + saved.id, true);
            finish();
          });
      })
      .catch(failed('save, find and remove'));
  }

  function pick() {
    contacts.pickContact(['name', 'phoneNumbers'], function (contact) {
      show('contacts: picked ' + (contact.name ? contact.name.formatted : contact.id), true);
    }, function (error) {
      show('contacts: picker -> error ' + error.code, false);
    });
  }

  document.addEventListener('deviceready', function () {
    document.getElementById('pick-contact').addEventListener('click', pick);
    run();
  });
})();

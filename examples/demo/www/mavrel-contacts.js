// The page side of the contacts plugin ("Contacts"). Load after mavrel.js.
//
//   var contacts = mavrel.require('mavrel/contacts');
//   contacts.find(['name', 'phoneNumbers'], { filter: 'Ada', multiple: true }, success, failure);
//   contacts.save({ name: { givenName: 'Ada' }, phoneNumbers: [{ type: 'mobile', value: '+44' }] },
//                 success, failure);
//   contacts.remove(id, success, failure);
//   contacts.pickContact(['*'], success, failure);
//
// Every function answers a Promise when it is given no success callback. Failures receive a
// ContactError whose code is one of ContactError's constants. A picker the user cancels calls
// neither callback (and its Promise stays pending).
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/contacts', function (require, exports, module) {
    var exec = require('mavrel/exec');

    function ContactError(code) {
      this.code = code;
    }
    ContactError.UNKNOWN_ERROR = 0;
    ContactError.INVALID_ARGUMENT_ERROR = 1;
    ContactError.IO_ERROR = 4;
    ContactError.PERMISSION_DENIED_ERROR = 20;

    // The plugin answers failures as a bare number or as {code: n}.
    function toError(value) {
      if (value && typeof value === 'object' && 'code' in value) {
        return new ContactError(value.code);
      }
      return new ContactError(typeof value === 'number' ? value : ContactError.UNKNOWN_ERROR);
    }

    function call(action, args, success, failure) {
      var promise = null;
      if (typeof success !== 'function') {
        promise = new Promise(function (resolve, reject) {
          success = resolve;
          failure = reject;
        });
      }
      exec(success, function (error) {
        if (typeof failure === 'function') {
          failure(toError(error));
        }
      }, 'Contacts', action, args);
      return promise;
    }

    module.exports = {
      ContactError: ContactError,
      // (fields to search, {filter, multiple, desiredFields})
      find: function (fields, options, success, failure) {
        return call('search', [fields, options === undefined ? null : options], success, failure);
      },
      // (contact): a contact with an existing id is updated, any other is added
      save: function (contact, success, failure) {
        return call('save', [contact], success, failure);
      },
      remove: function (id, success, failure) {
        return call('remove', [id], success, failure);
      },
      // (fields of the answer; all when empty)
      pickContact: function (fields, success, failure) {
        return call('pickContact', [fields || []], success, failure);
      },
      // ({allowsEditing, fields})
      chooseContact: function (options, success, failure) {
        return call('chooseContact', [options || null], success, failure);
      },
      // answers the new contact's id, or -1 when the user cancelled
      newContact: function (success, failure) {
        return call('newContact', [], success, failure);
      },
      // (id, {allowsEditing}): shows the contact; nothing is answered unless it does not exist
      displayContact: function (id, options, success, failure) {
        return call('displayContact', [id, options || null], success, failure);
      }
    };
  });
})(typeof window !== 'undefined' ? window : this);

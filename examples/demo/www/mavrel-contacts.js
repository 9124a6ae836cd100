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
// ContactError whose code is one of ContactError's constants, with a readable message. A picker
// the user cancels calls neither callback, and newContact's success hears -1; their Promises
// reject with mavrel.CancelError instead.
(function (global) {
  'use strict';

  global.mavrel.define('mavrel/contacts', function (require, exports, module) {
    var exec = require('mavrel/exec');

    var messages = {
      0: 'The address book failed, or has no such contact',
      1: 'An argument is not valid',
      4: 'The address book could not be read or written',
      20: 'Access to the contacts was refused'
    };

    function ContactError(code) {
      this.code = code;
      this.message = messages[code] || 'Contacts error ' + code;
    }
    ContactError.prototype = Object.create(Error.prototype);
    ContactError.prototype.constructor = ContactError;
    ContactError.prototype.name = 'ContactError';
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

    function cancelled(what) {
      return new global.mavrel.CancelError('The ' + what + ' was cancelled.');
    }

    // `what` names a screen the person may cancel, for the Promise's rejection.
    function call(action, args, success, failure, what) {
      var promise = null;
      var ended = null;
      if (typeof success !== 'function') {
        promise = new Promise(function (resolve, reject) {
          success = resolve;
          failure = reject;
          if (what) {
            ended = function () { reject(cancelled(what)); };
          }
        });
      }
      exec(success, function (error) {
        if (typeof failure === 'function') {
          failure(toError(error));
        }
      }, 'Contacts', action, args, ended);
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
        return call('pickContact', [fields || []], success, failure, 'contact picker');
      },
      // ({allowsEditing, fields})
      chooseContact: function (options, success, failure) {
        return call('chooseContact', [options || null], success, failure, 'contact picker');
      },
      // answers the new contact's id, or -1 when the user cancelled (a Promise rejects)
      newContact: function (success, failure) {
        if (typeof success === 'function') {
          return call('newContact', [], success, failure);
        }
        return call('newContact', []).then(function (id) {
          if (id === -1) {
            throw cancelled('new contact');
          }
          return id;
        });
      },
      // (id, {allowsEditing}): shows the contact; nothing is answered unless it does not exist
      displayContact: function (id, options, success, failure) {
        return call('displayContact', [id, options || null], success, failure);
      }
    };
  });
})(typeof window !== 'undefined' ? window : this);

#pragma once

#include <libebook-contacts/libebook-contacts.h>

#include "platform/addressbook/AddressBook.h"
#include "platform/addressbook/VCard.h"

namespace mavrel {

// Between person records and EVCard attributes; shared by the vCard files and the Evolution
// Data Server store, whose contacts are vCards too.

/// Adds the record's attributes to a card (which has none of them yet).
void fillVCard(EVCard* card, const PersonRecord& record, VCardVersion version);
/// The person a card describes; the identifier is left to the caller.
PersonRecord recordFromVCard(EVCard* card);

}  // namespace mavrel

#pragma once

#include <libebook-contacts/libebook-contacts.h>

#include "ports/AddressBook.h"
#include "services/contacts/VCard.h"

namespace mavrel {

// Between person records and EVCard attributes; shared by the vCard files and the Evolution
// Data Server store, whose contacts are vCards too.

/// Adds the record's attributes to a card (which has none of them yet).
void fillVCard(EVCard* card, const PersonRecord& record, VCardVersion version);
/// Whether a photo given as a file URI is read: only for cards of a store that keeps its photos
/// in files of its own, never for cards from outside.
enum class PhotoFiles { Ignore, Read };

/// The person a card describes; the identifier is left to the caller.
PersonRecord recordFromVCard(EVCard* card, PhotoFiles photoFiles = PhotoFiles::Ignore);

}  // namespace mavrel

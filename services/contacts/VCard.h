#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/AddressBook.h"

namespace mavrel {

enum class VCardVersion { V3, V4 };

/// vCard text (one card per record, CRLF line ends) written with libebook-contacts' EVCard.
std::string vcardText(const std::vector<PersonRecord>& records, VCardVersion version);

/// The records of vCard text (versions 2.1, 3.0 and 4.0, one card or many); none, with `error`
/// saying where and why, when a card does not parse. The records have no identifiers yet.
std::optional<std::vector<PersonRecord>> parseVCards(std::string_view text, std::string& error);

}  // namespace mavrel

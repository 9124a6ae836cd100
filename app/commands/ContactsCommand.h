#pragma once

#include <string>
#include <vector>

namespace mavrel {

/// `mavrel contacts import|export FILE [--store DB] [--version 3.0|4.0]`: moves contacts between
/// vCard files and the embedded address book (by default the user's, under the XDG data
/// folder). `arguments` start after the word "contacts". Answers the process exit status.
int runContactsCommand(const std::vector<std::string>& arguments);

}  // namespace mavrel

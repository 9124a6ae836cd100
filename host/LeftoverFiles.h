#pragma once

#include <cstddef>
#include <string_view>

#include "host/AppDirectories.h"

namespace mavrel {

/// Whether `name` is one the host gives work in progress beside its target, and renames away
/// when the work is done: ".NAME.mvl-XXXXXX" and ".NAME.mvl-copy-XXXXXX" (file writes, copies and
/// web storage backups) and ".NAME.HHHHHHHH.download" (downloads).
bool isLeftoverName(std::string_view name);

/// Claims the application's folders for this process until it claims other ones or ends. When
/// no other live process holds them, removes every item of a leftover name in them first: what
/// a run that was killed mid-write left behind. The number of items removed.
std::size_t claimFoldersAndSweep(const AppDirectories& directories);

}  // namespace mavrel

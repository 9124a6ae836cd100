#pragma once

#include <string>

namespace mavrel {

/// A random identifier kept in the user defaults ("MVLUUID") for the life of the installation.
std::string uniqueAppInstanceIdentifier();

}  // namespace mavrel

#pragma once

#include <string_view>

namespace mavrel {

/// The script that builds the page environment of a jsc document (PagePrelude.js): a
/// function of the frame's natives and configuration that answers the hooks of the host.
std::string_view pagePrelude();

}  // namespace mavrel

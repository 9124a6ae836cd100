#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mavrel {

/// Binary arguments that travel beside a command batch's text instead of as Base64 in it: the
/// batch's argument {"MVLType": "ArrayBuffer", "lane": n} stands for `buffers[n - first]`. The
/// page numbers its buffers on, so one unreadable entry never shifts another's.
struct BatchBytes {
  std::uint64_t first = 0;
  std::vector<std::string> buffers;
  /// Which buffers an argument has taken: none serves twice.
  std::vector<bool> taken;
};

}  // namespace mavrel

#pragma once

namespace mavrel {

/// `mavrel image fit|fill IN OUT --width W --height H [--quality Q]`: scales a JPEG or PNG file
/// by hand. `argv` starts after the word "image". Answers the process exit status.
int runImageCommand(int argc, char** argv);

}  // namespace mavrel

#pragma once

namespace mavrel {

/// Makes sure the program has a display: without one it starts itself again under `xvfb-run -a`
/// (with GTK_A11Y=none) and never returns; with one, or when asked only to list (an argument
/// starting with "--gtest_list"), it returns at once. A missing xvfb-run ends the program with a
/// message.
void ensureDisplay(int argc, char** argv);

}  // namespace mavrel

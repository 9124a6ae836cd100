/*
 * Forward declarations let headers name these types without including their definitions.
 */
#pragma once

namespace mavrel {

template <typename T>
class GObjectPtr;
class HeadlessFrame;
class HeadlessPlatform;
class HeadlessWebView;
struct MarkupElement;

}  // namespace mavrel

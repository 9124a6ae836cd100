/*
 * Declares the backend's types so that headers can name them without their definitions.
 */
#pragma once

namespace mavrel {

template <typename T>
class GObjectPtr;
class JscFrame;
class JscPlatform;
class JscWebView;
struct MarkupElement;

}  // namespace mavrel

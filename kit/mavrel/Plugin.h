// Everything a plugin library compiles against: the plugin base, commands and their arguments,
// results, the command delegate and the JSON helpers, and its entry point.
#pragma once

#include "core/JsonHelpers.h"
#include "core/MVLCommandDelegate.h"
#include "core/MVLInvokedUrlCommand.h"
#include "core/MVLPlugin.h"
#include "core/MVLPluginEntry.h"
#include "core/MVLPluginResult.h"

/*
 * Hands a whole XML text to expat, whose start and end callbacks pass each element back to the
 * object being filled. The one state carried between elements is the lower-cased name of the open
 * feature, which tells a param the plugin it describes. Preference keys, feature names and param
 * names are lower-cased on the way in, so lookups need lower-case keys, while values stay as
 * written.
 */
#include "core/MVLConfigParser.h"

#include <expat.h>
#include <fmt/format.h>

#include "base/FatalError.h"
#include "base/Text.h"
#include "core/CollectionHelpers.h"

namespace mavrel {
namespace {

// Null means the attribute is absent, which callers treat differently from an empty value; the
// pointer lives only as long as the map.
const std::string* attribute(const MVLConfigParser::Attributes& attributes, std::string_view name) {
  const auto found = attributes.find(name);
  return found == attributes.end() ? nullptr : &found->second;
}

// Frees the expat parser on every way out of `parse`, the throw included.
struct ExpatParser {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  ~ExpatParser() {
    if (parser) {
      XML_ParserFree(parser);
    }
  }
};

}  // namespace

MVLConfigParser::MVLConfigParser() : whitelistHosts{"file:///*", "content:///*", "data:///*"} {}

void MVLConfigParser::startElement(std::string_view name, const Attributes& attributes) {
  if (name == "preference") {
    const auto* key = attribute(attributes, "name");
    if (!key) {
      return;
    }
    if (const auto* value = attribute(attributes, "value")) {
      settings.insert_or_assign(asciiLowercase(*key), *value);
    } else {
      // A preference without a value removes what an earlier element set under the same key.
      settings.erase(asciiLowercase(*key));
    }
  } else if (name == "feature") {
    const auto* feature = attribute(attributes, "name");
    // A feature without a name leaves none open, so its params are skipped.
    featureName = feature ? std::optional(asciiLowercase(*feature)) : std::nullopt;
  } else if (name == "param") {
    if (featureName) {
      param(attributes);
    }
  } else if (name == "access") {
    if (const auto* origin = attribute(attributes, "origin")) {
      whitelistHosts.push_back(*origin);
    }
  } else if (name == "content") {
    const auto* src = attribute(attributes, "src");
    startPage = src ? std::optional(*src) : std::nullopt;
  }
}

void MVLConfigParser::param(const Attributes& attributes) {
  const auto* nameAttribute = attribute(attributes, "name");
  const std::string paramName = nameAttribute ? asciiLowercase(*nameAttribute) : std::string();
  const auto* value = attribute(attributes, "value");
  if (paramName == "ios-package") {
    if (value) {
      pluginsDict.insert_or_assign(*featureName, *value);
    } else {
      pluginsDict.erase(*featureName);
    }
  }
  if (paramName == "library" && value) {
    pluginLibraries.insert_or_assign(*featureName, *value);
  }
  // Start-up can be asked for in two ways: name="onload" value="true", where the value must match
  // exactly, or an onload attribute on the param, where "TRUE" counts too.
  const auto* onload = attribute(attributes, "onload");
  const bool startup = (paramName == "onload" && value && *value == "true") ||
                       (onload && asciiLowercase(*onload) == "true");
  if (startup) {
    startupPluginNames.push_back(*featureName);
  }
}

void MVLConfigParser::endElement(std::string_view name) {
  if (name == "feature") {
    featureName.reset();
  }
}

bool MVLConfigParser::parse(std::string_view xml) {
  const ExpatParser expat;
  if (!expat.parser) {
    return false;
  }
  XML_SetUserData(expat.parser, this);
  XML_SetElementHandler(
      expat.parser,
      [](void* self, const XML_Char* name, const XML_Char** pairs) {
        Attributes attributes;
        for (int i = 0; pairs[i] && pairs[i + 1]; i += 2) {
          attributes.emplace(pairs[i], pairs[i + 1]);
        }
        static_cast<MVLConfigParser*>(self)->startElement(name, attributes);
      },
      [](void* self, const XML_Char* name) {
        static_cast<MVLConfigParser*>(self)->endElement(name);
      });
  // The final 1 marks the text as complete, so one that breaks off early is an error too.
  if (XML_Parse(expat.parser, xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK) {
    throw FatalError(fmt::format("config.xml parse error line {} col {}",
                                 XML_GetCurrentLineNumber(expat.parser),
                                 XML_GetCurrentColumnNumber(expat.parser)));
  }
  return true;
}

}  // namespace mavrel

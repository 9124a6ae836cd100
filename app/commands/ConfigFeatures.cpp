/*
 * Lists, adds and removes feature elements in the text of config.xml while leaving the bytes
 * around an edit as they were. Expat parses the text only to find byte offsets: its handlers fill
 * a ConfigLayout through the ParseState, and the edits then insert into or erase from a copy of
 * the original text. Each public function parses anew, so offsets are never carried over from one
 * edit to the next. Text that does not parse is returned as an error and not edited.
 */
#include "app/commands/ConfigFeatures.h"

#include <expat.h>

#include <memory>

#include <fmt/format.h>

#include "app/commands/CreateCommand.h"
#include "base/Text.h"

namespace mavrel {
namespace {

/// Where the parts an edit needs stand in the text, as byte offsets.
struct ConfigLayout {
  std::string root;
  // Offset just behind the root's start tag; `rootEnd` is where its end tag begins, so the root's
  // content lies between the two.
  std::size_t rootStartEnd = 0;
  std::optional<std::size_t> rootEnd;
  bool rootEmpty = false;
  // Start of the first element directly under the root, whose indentation serves as the model for
  // new features. Comments and text do not count.
  std::optional<std::size_t> firstChild;
  std::vector<ConfigFeature> features;
};

struct ParseState {
  XML_Parser parser = nullptr;
  ConfigLayout layout;
  int depth = 0;
  /// Depth of the feature element open now, and its index in `layout.features`.
  std::optional<int> featureDepth;
  // End of the latest start tag, kept for onEnd, which needs it for elements written as one tag.
  std::size_t lastStartEnd = 0;
};

// Meaningful only while a handler runs, when expat's current event is the tag being handled. As
// the text is parsed in one call, the index is also an offset into it.
std::size_t eventBegin(const ParseState& state) {
  return static_cast<std::size_t>(XML_GetCurrentByteIndex(state.parser));
}

std::size_t eventEnd(const ParseState& state) {
  return eventBegin(state) + static_cast<std::size_t>(XML_GetCurrentByteCount(state.parser));
}

// Expat passes names and values in turn, ended by a null pointer, hence the step of two.
std::optional<std::string> attribute(const XML_Char** attributes, std::string_view name) {
  for (auto at = attributes; *at; at += 2) {
    if (name == at[0]) {
      return std::string(at[1]);
    }
  }
  return std::nullopt;
}

void onParam(ParseState& state, const XML_Char** attributes) {
  const auto name = attribute(attributes, "name");
  const auto value = attribute(attributes, "value");
  if (!name || !value) {
    return;
  }
  // Relies on an open feature, which onStart checks before calling. A repeated param overwrites
  // the earlier value.
  auto& feature = state.layout.features.back();
  const auto key = asciiLowercase(*name);
  if (key == "ios-package") {
    feature.className = *value;
  } else if (key == "library") {
    feature.library = *value;
  }
}

void XMLCALL onStart(void* data, const XML_Char* element, const XML_Char** attributes) {
  auto& state = *static_cast<ParseState*>(data);
  const std::string_view name = element;
  state.lastStartEnd = eventEnd(state);
  if (state.depth == 0) {
    state.layout.root = name;
    state.layout.rootStartEnd = eventEnd(state);
  } else if (state.depth == 1 && !state.layout.firstChild) {
    state.layout.firstChild = eventBegin(state);
  }
  ++state.depth;
  // The depth is already raised here, so onEnd must compare before lowering it. A feature inside
  // an open one is not recorded, and its params count for the outer one. A feature without a name
  // is skipped. The end offset stays 0 until onEnd fills it in.
  if (name == "feature" && !state.featureDepth) {
    if (const auto featureName = attribute(attributes, "name")) {
      state.layout.features.push_back({*featureName, "", std::nullopt, eventBegin(state), 0});
      state.featureDepth = state.depth;
    }
  } else if (name == "param" && state.featureDepth) {
    onParam(state, attributes);
  }
}

void XMLCALL onEnd(void* data, const XML_Char* /*element*/) {
  auto& state = *static_cast<ParseState*>(data);
  // An empty element's end event has no bytes of its own: it ends where its start tag ended.
  const auto count = XML_GetCurrentByteCount(state.parser);
  const auto end = count == 0 ? state.lastStartEnd : eventEnd(state);
  // An empty optional equals no depth, so this holds only for the end of the recorded feature, not
  // for its children.
  if (state.featureDepth == state.depth) {
    state.layout.features.back().end = end;
    state.featureDepth.reset();
  }
  --state.depth;
  if (state.depth == 0) {
    state.layout.rootEmpty = count == 0;
    state.layout.rootEnd = eventBegin(state);
  }
}

std::variant<ConfigLayout, ConfigEditError> layoutOf(std::string_view xml) {
  const std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser) {
    return ConfigEditError{"config.xml: no XML parser could be made"};
  }
  // The handlers reach this object through the user data pointer, so it has to live until
  // XML_Parse returns.
  ParseState state;
  state.parser = parser.get();
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  // XML_TRUE marks the text as complete, so an unclosed root or an empty text is an error. Expat
  // counts columns from 0, hence the 1 added in the message.
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) !=
      XML_STATUS_OK) {
    return ConfigEditError{fmt::format("config.xml does not parse (line {}, column {}): {}",
                                       XML_GetCurrentLineNumber(parser.get()),
                                       XML_GetCurrentColumnNumber(parser.get()) + 1,
                                       XML_ErrorString(XML_GetErrorCode(parser.get())))};
  }
  return std::move(state.layout);
}

std::size_t lineStart(std::string_view text, std::size_t at) {
  // Searching from at - 1 finds a line break directly before `at` but not one at `at` itself: in
  // "a\nb", position 2 gives 2 and position 1 gives 0.
  const auto newline = text.rfind('\n', at == 0 ? 0 : at - 1);
  return at == 0 || newline == std::string_view::npos ? 0 : newline + 1;
}

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

/// The blanks before `at` when nothing else stands before it on its line.
std::optional<std::string> indentBefore(std::string_view text, std::size_t at) {
  const auto start = lineStart(text, at);
  const auto before = text.substr(start, at - start);
  // An empty string means `at` starts its line; none means other text stands before it. Callers
  // depend on the difference.
  return isBlank(before) ? std::optional(std::string(before)) : std::nullopt;
}

// Ends without a line break, because the caller puts one before or after the block depending on
// where it goes.
std::string featureBlock(const NewFeature& feature, const std::string& indent,
                         const std::string& unit, std::string_view eol) {
  auto block = fmt::format("{}<feature name=\"{}\">{}", indent, escapeXml(feature.name), eol);
  block += fmt::format("{}{}<param name=\"ios-package\" value=\"{}\" />{}", indent, unit,
                       escapeXml(feature.className), eol);
  if (feature.library) {
    block += fmt::format("{}{}<param name=\"library\" value=\"{}\" />{}", indent, unit,
                         escapeXml(*feature.library), eol);
  }
  block += indent + "</feature>";
  return block;
}

}  // namespace

std::variant<std::vector<ConfigFeature>, ConfigEditError> configFeatures(std::string_view xml) {
  auto layout = layoutOf(xml);
  if (auto* error = std::get_if<ConfigEditError>(&layout)) {
    return *error;
  }
  return std::move(std::get<ConfigLayout>(layout).features);
}

std::variant<std::string, ConfigEditError> withFeature(std::string_view xml,
                                                       const NewFeature& feature) {
  auto parsed = layoutOf(xml);
  if (auto* error = std::get_if<ConfigEditError>(&parsed)) {
    return *error;
  }
  const auto& layout = std::get<ConfigLayout>(parsed);
  for (const auto& present : layout.features) {
    // Names that differ only in case count as the same feature, here and in withoutFeature.
    if (equalsIgnoringASCIICase(present.name, feature.name)) {
      return ConfigEditError{
          fmt::format("config.xml already has the feature {} ({})", present.name,
                      present.className.empty() ? "no class" : present.className)};
    }
  }
  // An empty root written as one tag would have to be rewritten, and could not be given back.
  if (layout.rootEmpty || !layout.rootEnd) {
    return ConfigEditError{
        fmt::format("config.xml: the root element is written <{0}/>; write it as <{0}></{0}> first",
                    layout.root)};
  }
  // One CRLF anywhere in the file makes the new lines end in CRLF.
  const std::string_view eol = xml.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const auto rootEnd = *layout.rootEnd;
  const auto closeIndent = indentBefore(xml, rootEnd);
  // The first child is a model only if its line begins after the root's start tag; on the same
  // line it shows no indentation.
  auto childIndent = layout.firstChild && lineStart(xml, *layout.firstChild) > layout.rootStartEnd
                         ? indentBefore(xml, *layout.firstChild)
                         : std::nullopt;
  const std::string base = closeIndent.value_or("");
  std::string unit = base.find('\t') != std::string::npos ? "\t" : "  ";
  // The step is what the child has beyond the end tag: with the end tag at column 0 and a child
  // behind four blanks, the feature gets four and its params eight. Otherwise a tab or two blanks
  // are used.
  if (childIndent && childIndent->size() > base.size() && childIndent->starts_with(base)) {
    unit = childIndent->substr(base.size());
  }
  const auto indent = childIndent.value_or(base + unit);
  const auto block = featureBlock(feature, indent, unit, eol);
  std::string edited(xml);
  // On a line of its own the block goes before the end tag's line; behind other text it starts
  // a line of its own and the end tag follows it.
  if (closeIndent && lineStart(xml, rootEnd) > layout.rootStartEnd) {
    edited.insert(lineStart(xml, rootEnd), block + std::string(eol));
  } else {
    edited.insert(rootEnd, std::string(eol) + block);
  }
  return edited;
}

std::variant<std::string, ConfigEditError> withoutFeature(std::string_view xml,
                                                          std::string_view name) {
  auto parsed = layoutOf(xml);
  if (auto* error = std::get_if<ConfigEditError>(&parsed)) {
    return *error;
  }
  const auto& layout = std::get<ConfigLayout>(parsed);
  std::string edited(xml);
  bool found = false;
  // From the last to the first, so the offsets of those before stay right.
  for (auto feature = layout.features.rbegin(); feature != layout.features.rend(); ++feature) {
    if (!equalsIgnoringASCIICase(feature->name, name)) {
      continue;
    }
    found = true;
    auto begin = feature->begin;
    auto end = feature->end;
    // Only a feature that begins its line may take the surrounding blanks and line break with it;
    // otherwise just the element's own bytes go.
    if (indentBefore(xml, begin)) {
      const auto lineEnd = xml.find('\n', end);
      const auto rest =
          xml.substr(end, lineEnd == std::string_view::npos ? xml.npos : lineEnd - end);
      const auto start = lineStart(xml, begin);
      // Nothing but blanks follows, so the whole lines go, from the first one's start past the
      // last one's line break. The carriage return is allowed in the rest so that CRLF files match
      // too.
      if (rest.find_first_not_of(" \t\r") == std::string_view::npos) {
        begin = start;
        end = lineEnd == std::string_view::npos ? xml.size() : lineEnd + 1;
      } else if (layout.rootEnd && end == *layout.rootEnd && start > 0) {
        // The block was put on a line of its own before an end tag that stood behind other text.
        begin = start - (start >= 2 && xml[start - 2] == '\r' ? 2 : 1);
      }
    }
    edited.erase(begin, end - begin);
  }
  // A name that is not there is an error, so a caller does not mistake the unchanged text for a
  // removal.
  if (!found) {
    return ConfigEditError{fmt::format("config.xml has no feature {}", name)};
  }
  return edited;
}

}  // namespace mavrel

/*
 * Reads the application's Info.plist into a JSON object and finds files in the package folder. The
 * constructor hands the file's text to `parsePropertyList`, where expat's events drive a
 * `PlistBuilder`, and the finished value becomes `_info`. If any step fails, `_info` stays an
 * empty object, so the later lookups need no check of their own.
 */
#include "host/Package.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <expat.h>
#include <fmt/format.h>

#include "base/Log.h"

namespace mavrel {
namespace {

// Deeper lists are not an application's properties; copying or printing such a value would
// recurse past the stack.
constexpr std::size_t kMaxNesting = 512;

// Builds the value of a property list from expat's events: a stack of open containers, the key
// waiting for its value, and the text of the current leaf element.
class PlistBuilder {
 public:
  /// False when the element nests too deep to be read.
  bool start(std::string_view element) {
    // Drops the white space between tags, so that a leaf's text begins at its own opening tag.
    _text.clear();
    // Only containers count towards the limit. With 512 of them open, the next dict or array is
    // refused, but a leaf is still read.
    if ((element == "dict" || element == "array") && _stack.size() >= kMaxNesting) {
      return false;
    }
    if (element == "dict") {
      _stack.push_back({Json::object(), {}});
    } else if (element == "array") {
      _stack.push_back({Json::array(), {}});
    }
    return true;
  }

  void end(std::string_view element) {
    // Nothing to add here: the root was stored when the element inside plist closed.
    if (element == "plist") {
      return;
    }
    if (element == "key") {
      if (!_stack.empty()) {
        _stack.back().pendingKey = _text;
      }
      return;
    }
    if (element == "dict" || element == "array") {
      if (_stack.empty()) {
        return;
      }
      // The container leaves the stack before it is added, so that `add` finds its parent on top,
      // or an empty stack when it was the outermost one.
      Json done = std::move(_stack.back().value);
      _stack.pop_back();
      add(std::move(done));
      return;
    }
    add(leaf(element));
  }

  void text(std::string_view chunk) { _text.append(chunk); }
  // Moves the value out, so it is to be asked for once, after parsing. None when no value was
  // completed, as in an empty plist element.
  std::optional<Json> result() { return std::move(_root); }

 private:
  struct Open {
    Json value;
    std::string pendingKey;
  };

  // The tag alone decides the type. Numbers are read as far as they go: "12abc" gives 12 and empty
  // text gives 0. A string, a date or an unknown tag yields its text.
  Json leaf(std::string_view element) const {
    if (element == "true")
      return true;
    if (element == "false")
      return false;
    if (element == "integer")
      return std::strtoll(_text.c_str(), nullptr, 10);
    if (element == "real")
      return std::strtod(_text.c_str(), nullptr);
    if (element == "data")
      return Json::binary(Bytes(_text.begin(), _text.end()));
    return _text;
  }

  // Puts a finished value into the innermost open container, or makes it the root. For a dict with
  // key A and integer 5, the key's end sets `pendingKey` to "A", the integer's end stores 5 under
  // it, and the dict's end makes the whole the root. A repeated key keeps its last value.
  void add(Json value) {
    if (_stack.empty()) {
      _root = std::move(value);
      return;
    }
    auto& open = _stack.back();
    if (open.value.is_array()) {
      open.value.push_back(std::move(value));
    } else {
      open.value[open.pendingKey] = std::move(value);
    }
  }

  std::vector<Open> _stack;
  std::string _text;
  std::optional<Json> _root;
};

}  // namespace

std::optional<Json> parsePropertyList(std::string_view xml, std::string* error) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) {
    return std::nullopt;
  }
  // Expat takes plain function pointers, so the handlers capture nothing and reach their state
  // through the user data pointer. The parser is in it because the start handler must be able to
  // stop it.
  struct Reading {
    XML_Parser parser;
    PlistBuilder builder;
    bool tooDeep = false;
  } reading{parser, {}};
  XML_SetUserData(parser, &reading);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto& reading = *static_cast<Reading*>(data);
        if (!reading.builder.start(name)) {
          reading.tooDeep = true;
          // Stopping for good makes `XML_Parse` report an error, so the half-built value is
          // dropped below.
          XML_StopParser(reading.parser, XML_FALSE);
        }
      },
      [](void* data, const XML_Char* name) { static_cast<Reading*>(data)->builder.end(name); });
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* text, int length) {
    static_cast<Reading*>(data)->builder.text(std::string_view(text, static_cast<size_t>(length)));
  });
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  // Must come before the parser is freed, since the error code is read from it. Expat would call a
  // stopped parse merely aborted, hence the separate text for the depth limit.
  if (!ok && error) {
    *error = reading.tooDeep ? fmt::format("nested deeper than {} levels", kMaxNesting)
                             : XML_ErrorString(XML_GetErrorCode(parser));
  }
  XML_ParserFree(parser);
  if (!ok) {
    return std::nullopt;
  }
  return reading.builder.result();
}

// Made absolute at once, so that a later change of the working folder does not move the package.
Package::Package(std::filesystem::path root) : _root(std::filesystem::absolute(std::move(root))) {
  const auto plist = _root / "Info.plist";
  std::ifstream in(plist, std::ios::binary);
  if (!in) {
    return;
  }
  std::stringstream content;
  content << in.rdbuf();
  std::string error;
  auto parsed = parsePropertyList(content.str(), &error);
  // A well-formed list whose root is an array, say, leaves `error` empty and is logged as "not a
  // dictionary".
  if (parsed && parsed->is_object()) {
    _info = std::move(*parsed);
  } else {
    logf("Info.plist could not be read ({}); using no application properties.",
         error.empty() ? "not a dictionary" : error);
  }
}

std::optional<std::filesystem::path> Package::pathForResource(std::string_view name,
                                                              std::string_view type,
                                                              std::string_view directory) const {
  std::string file(name);
  if (!type.empty()) {
    file += '.';
    file += type;
  }
  // Normalized before the check, so that only the net path counts. In "www", the name "a/../../x"
  // becomes "x" and is accepted, while "../../x" becomes "../x" and is refused. An absolute name
  // replaces the directory and is refused as well.
  const auto relative = (std::filesystem::path(directory) / file).lexically_normal();
  // Resource names may come from the page: never answer a file outside the package. Symbolic
  // links inside it are the developer's own and are followed.
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
    return std::nullopt;
  }
  const auto candidate = _root / relative;
  std::error_code error;
  if (!std::filesystem::is_regular_file(candidate, error)) {
    return std::nullopt;
  }
  return candidate;
}

std::string Package::identifier() const {
  return givenIdentifier().value_or(std::string());
}

std::optional<std::string> Package::givenIdentifier() const {
  const auto found = _info.find("CFBundleIdentifier");
  if (found == _info.end()) {
    return std::nullopt;
  }
  // Empty text differs from none on purpose: `AppDirectories::forApplication` refuses the former,
  // but gives the latter the shared folders.
  return found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace mavrel

/*
 * Holds person records in memory and prepares text for searching and showing them. typeOfProperty
 * decides which kind of value a property takes, and PersonRecord::setValue checks against it, so
 * the typed getters can simply look a value up and answer none when it is absent or of another
 * kind. A MultiValue hands out its own item identifiers, which stay with an item while its index
 * may change. The folding functions mend invalid UTF-8 first, because GLib's text calls expect
 * valid input.
 */
#include "ports/AddressBook.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <glib.h>

namespace mavrel {

PropertyType typeOfProperty(PersonProperty property) {
  switch (property) {
    case PersonProperty::Birthday:
      return PropertyType::Date;
    case PersonProperty::Phone:
    case PersonProperty::Email:
    case PersonProperty::URL:
      return PropertyType::MultiString;
    case PersonProperty::Address:
    case PersonProperty::InstantMessage:
      return PropertyType::MultiDictionary;
    default:
      return PropertyType::String;
  }
}

const std::vector<PersonProperty>& allPersonProperties() {
  static const std::vector<PersonProperty> all = [] {
    std::vector<PersonProperty> properties;
    // Relies on the enum running without gaps from 1 to InstantMessage; a property numbered after
    // it would be left out until this bound is moved.
    for (int number = 1; number <= static_cast<int>(PersonProperty::InstantMessage); ++number) {
      properties.push_back(static_cast<PersonProperty>(number));
    }
    return properties;
  }();
  return all;
}

bool MultiValue::holdsKind(const ItemValue& value) const {
  return _type == PropertyType::MultiDictionary ? std::holds_alternative<DictionaryValue>(value)
                                                : std::holds_alternative<std::string>(value);
}

std::optional<std::int32_t> MultiValue::add(ItemValue value, std::optional<std::string> label) {
  // Checked before an identifier is taken, so a refused value leaves the list and the numbering
  // untouched.
  if (!holdsKind(value)) {
    return std::nullopt;
  }
  const auto identifier = _nextIdentifier++;
  _items.push_back({std::move(value), std::move(label), identifier});
  return identifier;
}

void MultiValue::restore(MultiValueItem item) {
  // Keeps the counter above every restored identifier, whatever order the items come in: after
  // restoring 7 and then 3, the next add gets 8.
  _nextIdentifier = std::max(_nextIdentifier, item.identifier + 1);
  _items.push_back(std::move(item));
}

std::optional<std::size_t> MultiValue::indexForIdentifier(std::int32_t identifier) const {
  const auto found = std::find_if(_items.begin(), _items.end(), [identifier](const auto& item) {
    return item.identifier == identifier;
  });
  if (found == _items.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - _items.begin());
}

bool MultiValue::replaceValue(std::size_t index, ItemValue value) {
  if (index >= _items.size() || !holdsKind(value)) {
    return false;
  }
  _items[index].value = std::move(value);
  return true;
}

void MultiValue::replaceLabel(std::size_t index, std::optional<std::string> label) {
  if (index < _items.size()) {
    _items[index].label = std::move(label);
  }
}

// The items behind move down one index, so an index found earlier must be looked up again with
// indexForIdentifier. The counter is not lowered, so a later add does not reuse the removed
// identifier.
void MultiValue::removeAt(std::size_t index) {
  if (index < _items.size()) {
    _items.erase(_items.begin() + static_cast<std::ptrdiff_t>(index));
  }
}

// The pointer leads into the record itself, so it must not be kept past a change to that property
// or the record's end.
const std::string* PersonRecord::stringValue(PersonProperty property) const {
  const auto found = _values.find(property);
  return found == _values.end() ? nullptr : std::get_if<std::string>(&found->second);
}

std::optional<double> PersonRecord::dateValue(PersonProperty property) const {
  const auto found = _values.find(property);
  if (found == _values.end()) {
    return std::nullopt;
  }
  if (const auto* seconds = std::get_if<double>(&found->second)) {
    return *seconds;
  }
  return std::nullopt;
}

const MultiValue* PersonRecord::multiValue(PersonProperty property) const {
  const auto found = _values.find(property);
  return found == _values.end() ? nullptr : std::get_if<MultiValue>(&found->second);
}

bool PersonRecord::setValue(PersonProperty property, Value value) {
  const auto type = typeOfProperty(property);
  const bool fits = std::visit(
      [type](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::string>) {
          return type == PropertyType::String;
        } else if constexpr (std::is_same_v<Held, double>) {
          // NaN is refused along with the infinities; it is unequal to itself, so a record holding
          // it would not even equal its own copy.
          return type == PropertyType::Date && std::isfinite(held);
        } else {
          // A multi-value brings its own type: a MultiString list fits Phone but not Address, even
          // when the list is empty.
          return held.type() == type;
        }
      },
      value);
  if (!fits) {
    return false;
  }
  _values.insert_or_assign(property, std::move(value));
  return true;
}

// Removing a property that has no value also succeeds.
bool PersonRecord::removeValue(PersonProperty property) {
  _values.erase(property);
  return true;
}

std::optional<std::string> PersonRecord::compositeName() const {
  std::string name;
  // This is the order of display, not of the property numbers. Empty parts add no space: "Dr", an
  // empty first name and "Lee" give "Dr Lee".
  for (const auto property :
       {PersonProperty::Prefix, PersonProperty::FirstName, PersonProperty::MiddleName,
        PersonProperty::LastName, PersonProperty::Suffix}) {
    if (const auto* part = stringValue(property); part && !part->empty()) {
      name += name.empty() ? "" : " ";
      name += *part;
    }
  }
  if (name.empty()) {
    if (const auto* organization = stringValue(PersonProperty::Organization)) {
      name = *organization;
    }
  }
  if (name.empty()) {
    return std::nullopt;
  }
  return name;
}

bool looksLikePicture(const Bytes& data) {
  const auto startsWith = [&data](std::initializer_list<std::uint8_t> prefix, std::size_t at = 0) {
    // The size is compared first, so data shorter than the prefix is answered false without
    // reading past its end.
    return data.size() >= at + prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
  };
  return startsWith({0xff, 0xd8, 0xff}) ||
         startsWith({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}) ||
         startsWith({'G', 'I', 'F', '8'}) ||
         (startsWith({'R', 'I', 'F', 'F'}) && startsWith({'W', 'E', 'B', 'P'}, 8));
}

bool PersonRecord::setImageData(Bytes data) {
  // Refused data leaves an earlier picture in place.
  if (data.size() > kLargestImage || !looksLikePicture(data)) {
    return false;
  }
  _image = std::move(data);
  return true;
}

namespace {

std::string validUtf8(std::string_view text) {
  // The length is passed because a string_view need not end in a null byte.
  g_autofree char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return valid;
}

}  // namespace

std::string foldCaseAndDiacritics(std::string_view text) {
  const auto valid = validUtf8(text);
  g_autofree char* decomposed = g_utf8_normalize(valid.c_str(), -1, G_NORMALIZE_NFD);
  if (!decomposed) {
    return foldCase(valid);
  }
  std::string bare;
  bare.reserve(valid.size());
  for (const char* at = decomposed; *at; at = g_utf8_next_char(at)) {
    const gunichar c = g_utf8_get_char(at);
    // NFD has split an accented letter into its base and its marks, so "É" arrives as "E" and an
    // accent; the accent is skipped and foldCase makes "e".
    if (g_unichar_ismark(c)) {
      continue;
    }
    std::array<char, 6> bytes{};
    bare.append(bytes.data(), static_cast<std::size_t>(g_unichar_to_utf8(c, bytes.data())));
  }
  return foldCase(bare);
}

std::string foldCase(std::string_view text) {
  const auto valid = validUtf8(text);
  g_autofree char* folded = g_utf8_casefold(valid.c_str(), -1);
  return folded ? folded : valid;
}

std::string fullDateDescription(double secondsSince1970) {
  g_autoptr(GDateTime) utc = g_date_time_new_from_unix_utc(static_cast<gint64>(secondsSince1970));
  // Seconds beyond the years GDateTime can hold give null, and the caller gets an empty text.
  if (!utc) {
    return {};
  }
  g_autoptr(GDateTime) local = g_date_time_to_local(utc);
  // Falls back to UTC when the local time cannot be made; %Z then names the zone actually used.
  g_autofree char* text = g_date_time_format(local ? local : utc, "%A %-d %B %Y %H:%M:%S %Z");
  return text ? text : "";
}

}  // namespace mavrel

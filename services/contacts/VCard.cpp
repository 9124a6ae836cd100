/*
 * Translates between PersonRecord and vCards, using libebook's EVCard for the syntax. fillVCard
 * writes a record's fields as attributes, and recordFromVCard walks a card's attributes to build a
 * record; they mirror each other, so a change to positions, labels or services on one side needs
 * its counterpart on the other. vcardText and parseVCards handle whole texts: the first fills and
 * prints a card per record, the second cuts the text into cards, has EVCard parse each, and
 * compares the result with the lines it counted, so that one unreadable line refuses the whole
 * text.
 */
#include "services/contacts/VCard.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <glib.h>

#include "base/GObjectPtr.h"
#include "base/Text.h"
#include "services/contacts/VCardMapping.h"

namespace mavrel {
namespace {

using P = PersonProperty;

// Works byte by byte and keeps the length. The lambda takes unsigned char because toupper is
// undefined for negative values, which the bytes of UTF-8 letters can be.
std::string uppercase(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

// --- Labels and TYPE parameters ---

std::vector<std::string> typeValuesOf(std::optional<std::string> label, VCardVersion version) {
  if (!label) {
    return {};
  }
  // The standard labels are written in capitals for 3.0 and in small letters otherwise: a home fax
  // is HOME and FAX, or home and fax.
  const auto known = [version](std::initializer_list<const char*> types) {
    std::vector<std::string> values;
    for (const auto* type : types) {
      values.push_back(version == VCardVersion::V3 ? uppercase(type) : std::string(type));
    }
    return values;
  };
  if (*label == labels::kMobile)
    return known({"cell"});
  if (*label == labels::kPager)
    return known({"pager"});
  if (*label == labels::kHome)
    return known({"home"});
  if (*label == labels::kWork)
    return known({"work"});
  if (*label == labels::kOther)
    return known({"other"});
  if (*label == labels::kHomeFAX)
    return known({"home", "fax"});
  if (*label == labels::kWorkFAX)
    return known({"work", "fax"});
  // Another label becomes the TYPE value as it stands; labelOf recognises it later as a type that
  // is neither a standard label nor a kind.
  return {*label};
}

// Every TYPE value of an attribute, lower-cased, commas split (vCard 4 lists them that way).
std::vector<std::string> typeValuesOf(EVCardAttribute* attribute) {
  std::vector<std::string> values;
  for (GList* param = e_vcard_attribute_get_params(attribute); param; param = param->next) {
    auto* p = static_cast<EVCardAttributeParam*>(param->data);
    const char* name = e_vcard_attribute_param_get_name(p);
    if (!name || g_ascii_strcasecmp(name, "TYPE") != 0) {
      continue;
    }
    for (GList* value = e_vcard_attribute_param_get_values(p); value; value = value->next) {
      std::string_view text = static_cast<const char*>(value->data);
      // Empty parts are skipped: "HOME,,FAX" gives home and fax.
      while (!text.empty()) {
        const auto comma = text.find(',');
        const auto part = text.substr(0, comma);
        if (!part.empty()) {
          values.push_back(asciiLowercase(part));
        }
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
      }
    }
  }
  return values;
}

// The order of the tests decides when several types are present. Fax comes first because it
// combines with home or work; a fax without home counts as a work fax. Cell is tested before home,
// so the two together give the mobile label.
std::optional<std::string> labelOf(EVCardAttribute* attribute) {
  const auto types = typeValuesOf(attribute);
  const auto has = [&types](std::string_view type) {
    return std::find(types.begin(), types.end(), type) != types.end();
  };
  if (has("fax")) {
    return std::string(has("home") ? labels::kHomeFAX : labels::kWorkFAX);
  }
  if (has("cell") || has("mobile") || has("iphone"))
    return std::string(labels::kMobile);
  if (has("pager"))
    return std::string(labels::kPager);
  if (has("home"))
    return std::string(labels::kHome);
  if (has("work"))
    return std::string(labels::kWork);
  if (has("other"))
    return std::string(labels::kOther);
  // Kinds of number or address rather than labels.
  static const std::array<std::string_view, 12> kinds = {
      "voice", "pref", "internet", "x400",   "text",  "msg",
      "dom",   "intl", "postal",   "parcel", "video", "textphone"};
  // The first type that is not a mere kind becomes the label: voice, pref and cottage give
  // "cottage", while voice alone gives none.
  for (const auto& type : types) {
    if (std::find(kinds.begin(), kinds.end(), type) == kinds.end()) {
      return type;
    }
  }
  return std::nullopt;
}

// Finishes an attribute and hands it to the card, which owns it from then on. TYPE is added only
// when there are types, so no empty parameter is written. The values become separate components,
// in the order given.
void addAttribute(EVCard* card, EVCardAttribute* attribute, std::vector<std::string> values,
                  const std::vector<std::string>& types = {}) {
  if (!types.empty()) {
    EVCardAttributeParam* param = e_vcard_attribute_param_new(EVC_TYPE);
    for (const auto& type : types) {
      e_vcard_attribute_param_add_value(param, type.c_str());
    }
    e_vcard_attribute_add_param(attribute, param);
  }
  for (const auto& value : values) {
    e_vcard_attribute_add_value(attribute, value.c_str());
  }
  e_vcard_append_attribute(card, attribute);
}

// A missing text writes nothing, but an empty one still writes the attribute.
void addText(EVCard* card, const char* name, const std::string* value) {
  if (value) {
    addAttribute(card, e_vcard_attribute_new(nullptr, name), {*value});
  }
}

std::string orEmpty(const std::string* text) {
  return text ? *text : std::string();
}

// --- Instant messaging ---

struct Service {
  // The service name as the record's dictionary holds it.
  std::string_view service;
  const char* attribute;  // Evolution's own attribute
  const char* scheme;     // IMPP (RFC 4770)
};
// addIm looks a row up by its service, imOf by its attribute or, for IMPP, by its scheme.
constexpr std::array<Service, 5> kServices = {{{labels::kAIM, "X-AIM", "aim"},
                                               {labels::kICQ, "X-ICQ", "icq"},
                                               {labels::kJabber, "X-JABBER", "xmpp"},
                                               {labels::kMSN, "X-MSN", "msnim"},
                                               {labels::kYahoo, "X-YAHOO", "ymsgr"}}};

void addIm(EVCard* card, const MultiValueItem& item, VCardVersion version) {
  const auto& value = std::get<DictionaryValue>(item.value);
  const auto username =
      value.contains(keys::kUsername) ? value.at(std::string(keys::kUsername)) : "";
  const auto service = value.contains(keys::kService) ? value.at(std::string(keys::kService)) : "";
  // The "other" label is left out because imOf supplies it for an attribute without one, so it
  // survives writing and reading back.
  const auto types = item.label && *item.label != labels::kOther ? typeValuesOf(item.label, version)
                                                                 : std::vector<std::string>{};
  const auto known = std::find_if(kServices.begin(), kServices.end(),
                                  [&](const Service& s) { return s.service == service; });
  if (known != kServices.end()) {
    addAttribute(card, e_vcard_attribute_new(nullptr, known->attribute), {username}, types);
  } else {
    // No service: a bare IMPP value, which keeps the user name as it is.
    addAttribute(card, e_vcard_attribute_new(nullptr, "IMPP"), {username}, types);
  }
}

// Gives nothing for an attribute that is no instant-message account; recordFromVCard then goes on
// to try it as a phone, e-mail or URL. The name must be in capitals already.
std::optional<MultiValueItem> imOf(EVCardAttribute* attribute, std::string_view name,
                                   std::string value) {
  std::string service;
  if (name == "IMPP") {
    // A known scheme is taken off and turned into the service: "xmpp:ada" gives the Jabber service
    // and the user name "ada".
    const auto colon = value.find(':');
    if (colon != std::string::npos) {
      const auto scheme = asciiLowercase(std::string_view(value).substr(0, colon));
      for (const auto& known : kServices) {
        if (scheme == known.scheme || scheme == known.service) {
          service = known.service;
        }
      }
      // The three schemes named here have no row in the table, so "skype:ada" gives "ada" with an
      // empty service. An unknown scheme stays in place, since the colon may belong to the user
      // name.
      if (!service.empty() || scheme == "skype" || scheme == "sip" || scheme == "irc") {
        value.erase(0, colon + 1);
      }
    }
  } else {
    const auto known = std::find_if(kServices.begin(), kServices.end(), [&](const Service& s) {
      return g_ascii_strcasecmp(s.attribute, std::string(name).c_str()) == 0;
    });
    if (known == kServices.end()) {
      if (!name.starts_with("X-") || name == "X-EVOLUTION-FILE-AS") {
        return std::nullopt;
      }
      // Other services of other programs' exports (X-SKYPE, X-GADUGADU ...).
      static const std::array<std::string_view, 6> others = {
          "X-SKYPE", "X-SKYPE-USERNAME", "X-GADUGADU", "X-GOOGLE-TALK", "X-GROUPWISE", "X-QQ"};
      // The attributes in this list are taken as accounts with an empty service; others are not
      // taken as accounts.
      if (std::find(others.begin(), others.end(), name) == others.end()) {
        return std::nullopt;
      }
    } else {
      service = known->service;
    }
  }
  MultiValueItem item;
  item.value = DictionaryValue{{std::string(keys::kUsername), value},
                               {std::string(keys::kService), service}};
  item.label = labelOf(attribute).value_or(std::string(labels::kOther));
  return item;
}

// --- Dates and pictures ---

std::string birthdayText(double seconds) {
  // Rounding down picks the second that holds the moment, also before 1970: -0.5 becomes -1,
  // written 1969-12-31T23:59:59Z, where cutting off the fraction would give 0.
  g_autoptr(GDateTime) date =
      g_date_time_new_from_unix_utc(static_cast<gint64>(std::floor(seconds)));
  // GDateTime covers the years 1 to 9999; a moment outside them gives empty text.
  if (!date) {
    return {};
  }
  // A whole number of days is written as a plain date: 86400 gives 1970-01-02, and 86460 gives
  // 1970-01-02T00:01:00Z.
  const bool midnight = std::fmod(seconds, 86400.0) == 0;
  g_autofree char* text = g_date_time_format(date, midnight ? "%Y-%m-%d" : "%Y-%m-%dT%H:%M:%SZ");
  return text ? text : "";
}

std::optional<double> birthdayOf(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const std::string value(text);
  // Year, month and day are enough; absent time fields stay 0. "19800229" yields only the year in
  // the first form, as no hyphen follows, and all three parts in the second. A date without a
  // year, such as "--0412", fits neither.
  if (std::sscanf(value.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute,
                  &second) < 3 &&
      std::sscanf(value.c_str(), "%4d%2d%2dT%2d%2d%2d", &year, &month, &day, &hour, &minute,
                  &second) < 3) {
    return std::nullopt;
  }
  // GLib returns null for a date that does not exist, such as 29 February 1981, and the birthday
  // is then left out.
  g_autoptr(GDateTime) date = g_date_time_new_utc(year, month, day, hour, minute, second);
  if (!date) {
    return std::nullopt;
  }
  return static_cast<double>(g_date_time_to_unix(date));
}

// Tells the type from the first byte; what is not recognised is called webp. The name serves the
// data URI of 4.0 and, in capitals, the TYPE parameter of 3.0.
const char* pictureType(const Bytes& data) {
  if (data.size() > 2 && data[0] == 0xff)
    return "jpeg";
  if (data.size() > 1 && data[0] == 0x89)
    return "png";
  if (data.size() > 1 && data[0] == 'G')
    return "gif";
  return "webp";
}

std::string base64(const Bytes& data) {
  g_autofree char* text = g_base64_encode(data.data(), data.size());
  return text;
}

// Text that decodes to no bytes counts as no picture.
std::optional<Bytes> fromBase64(std::string_view text) {
  const std::string value(text);
  gsize length = 0;
  g_autofree guchar* bytes = g_base64_decode(value.c_str(), &length);
  if (!bytes || length == 0) {
    return std::nullopt;
  }
  return Bytes(bytes, bytes + length);
}

// Compares values without regard to case, so "B" and "b" name the same encoding.
bool hasParam(EVCardAttribute* attribute, const char* name, std::string_view value) {
  GList* values = e_vcard_attribute_get_param(attribute, name);
  for (GList* v = values; v; v = v->next) {
    if (g_ascii_strcasecmp(static_cast<const char*>(v->data), std::string(value).c_str()) == 0) {
      return true;
    }
  }
  return false;
}

// Tries three forms in turn: a file URI, a data URI, and bare base64 marked by an ENCODING
// parameter. Another value gives no picture.
std::optional<Bytes> photoOf(EVCardAttribute* attribute, const std::string& value,
                             PhotoFiles photoFiles) {
  // A file is opened only when the caller passes PhotoFiles::Read; otherwise the value goes on to
  // the tests below.
  if (photoFiles == PhotoFiles::Read && value.starts_with("file://")) {
    g_autofree char* path = g_filename_from_uri(value.c_str(), nullptr, nullptr);
    gchar* contents = nullptr;
    gsize length = 0;
    if (!path || !g_file_get_contents(path, &contents, &length, nullptr)) {
      return std::nullopt;
    }
    // Takes over the buffer GLib allocated, so it is freed once the bytes have been copied into
    // the result.
    g_autofree gchar* owned = contents;
    return Bytes(reinterpret_cast<const std::uint8_t*>(contents),
                 reinterpret_cast<const std::uint8_t*>(contents) + length);
  }
  if (value.starts_with("data:")) {
    // In "data:image/png;base64,AAAA" the part before the comma must name base64, and only the
    // part after it is decoded.
    const auto comma = value.find(',');
    if (comma == std::string::npos || value.substr(0, comma).find(";base64") == std::string::npos) {
      return std::nullopt;
    }
    return fromBase64(std::string_view(value).substr(comma + 1));
  }
  if (hasParam(attribute, "ENCODING", "b") || hasParam(attribute, "ENCODING", "base64")) {
    return fromBase64(value);
  }
  return std::nullopt;
}

// --- Multi-values ---

struct ItemAttribute {
  PersonProperty property;
  const char* name;
};
constexpr std::array<ItemAttribute, 3> kStringItems = {
    {{P::Phone, EVC_TEL}, {P::Email, EVC_EMAIL}, {P::URL, EVC_URL}}};

// A card's attribute value unescaped, the components of structured ones joined with ";".
std::vector<std::string> valuesOf(EVCardAttribute* attribute) {
  // Each component stays a string of its own, and a null one becomes empty, so the positions that
  // N, ORG and ADR depend on do not shift.
  std::vector<std::string> values;
  for (GList* value = e_vcard_attribute_get_values(attribute); value; value = value->next) {
    values.emplace_back(value->data ? static_cast<const char*>(value->data) : "");
  }
  return values;
}

// A value may have fewer components than its attribute allows; a position past the end reads as
// empty.
std::string componentAt(const std::vector<std::string>& values, std::size_t index) {
  return index < values.size() ? values[index] : std::string();
}

}  // namespace

void fillVCard(EVCard* card, const PersonRecord& record, VCardVersion version) {
  // Gives empty text for a missing part, which then still holds its place in a structured value.
  const auto name = [&record](P property) { return orEmpty(record.stringValue(property)); };
  const auto composite = record.compositeName();
  const auto* nickname = record.stringValue(P::Nickname);
  // FN is written for every record, as vCard requires it: the composite name, else the nickname,
  // else empty text.
  const std::string formatted = composite ? *composite : orEmpty(nickname);
  addText(card, EVC_FN, &formatted);
  if (record.stringValue(P::FirstName) || record.stringValue(P::LastName) ||
      record.stringValue(P::MiddleName) || record.stringValue(P::Prefix) ||
      record.stringValue(P::Suffix)) {
    // N has fixed positions with the family name first: first name Ann and last name Lee give
    // "Lee;Ann;;;".
    addAttribute(card, e_vcard_attribute_new(nullptr, EVC_N),
                 {name(P::LastName), name(P::FirstName), name(P::MiddleName), name(P::Prefix),
                  name(P::Suffix)});
  }
  addText(card, EVC_NICKNAME, nickname);
  if (record.stringValue(P::Organization) || record.stringValue(P::Department)) {
    // The organization keeps the first position even when it is missing, so a department alone
    // gives ";Sales" and is not read back as an organization.
    std::vector<std::string> org = {name(P::Organization)};
    if (record.stringValue(P::Department)) {
      org.push_back(name(P::Department));
    }
    addAttribute(card, e_vcard_attribute_new(nullptr, EVC_ORG), org);
  }
  addText(card, EVC_TITLE, record.stringValue(P::JobTitle));
  if (const auto birthday = record.dateValue(P::Birthday)) {
    addAttribute(card, e_vcard_attribute_new(nullptr, EVC_BDAY), {birthdayText(*birthday)});
  }
  addText(card, EVC_NOTE, record.stringValue(P::Note));
  for (const auto& [property, attributeName] : kStringItems) {
    if (const auto* items = record.multiValue(property)) {
      for (const auto& item : items->items()) {
        // std::get throws when an item holds another type, so the items of these three properties
        // must hold plain strings.
        addAttribute(card, e_vcard_attribute_new(nullptr, attributeName),
                     {std::get<std::string>(item.value)}, typeValuesOf(item.label, version));
      }
    }
  }
  if (const auto* items = record.multiValue(P::Address)) {
    for (const auto& item : items->items()) {
      const auto& value = std::get<DictionaryValue>(item.value);
      const auto part = [&value](std::string_view key) {
        const auto found = value.find(key);
        return found == value.end() ? std::string() : found->second;
      };
      // The first two positions, post office box and extended address, are left empty. Street to
      // country take positions 2 to 6, where recordFromVCard looks for them.
      addAttribute(card, e_vcard_attribute_new(nullptr, EVC_ADR),
                   {"", "", part(keys::kStreet), part(keys::kCity), part(keys::kState),
                    part(keys::kZIP), part(keys::kCountry)},
                   typeValuesOf(item.label, version));
    }
  }
  if (const auto* items = record.multiValue(P::InstantMessage)) {
    for (const auto& item : items->items()) {
      addIm(card, item, version);
    }
  }
  if (const auto& image = record.imageData()) {
    auto* photo = e_vcard_attribute_new(nullptr, EVC_PHOTO);
    // 4.0 puts type and data into one data URI; 3.0 keeps bare base64 as the value and names the
    // encoding and type in parameters. photoOf has a branch for each.
    if (version == VCardVersion::V4) {
      addAttribute(card, photo,
                   {fmt::format("data:image/{};base64,{}", pictureType(*image), base64(*image))});
    } else {
      e_vcard_attribute_add_param_with_value(photo, e_vcard_attribute_param_new(EVC_ENCODING), "b");
      addAttribute(card, photo, {base64(*image)}, {uppercase(pictureType(*image))});
    }
  }
}

PersonRecord recordFromVCard(EVCard* card, PhotoFiles photoFiles) {
  PersonRecord record;
  // A card repeats TEL, EMAIL and the like once per item, so the lists grow here and are set on
  // the record after the last attribute.
  std::map<P, MultiValue> items;
  const auto addItem = [&items](P property, ItemValue value, std::optional<std::string> label) {
    (void)items.try_emplace(property, typeOfProperty(property))
        .first->second.add(std::move(value), std::move(label));
  };
  // Empty text leaves the property unset, or as an earlier attribute set it.
  const auto setText = [&record](P property, std::string text) {
    if (!text.empty()) {
      (void)record.setValue(property, std::move(text));
    }
  };
  for (GList* node = e_vcard_get_attributes(card); node; node = node->next) {
    auto* attribute = static_cast<EVCardAttribute*>(node->data);
    // vCard names have no case, so they are brought to capitals before they are compared.
    const std::string name = uppercase(e_vcard_attribute_get_name(attribute));
    const auto values = valuesOf(attribute);
    const auto first = componentAt(values, 0);
    if (name == EVC_N) {
      setText(P::LastName, componentAt(values, 0));
      setText(P::FirstName, componentAt(values, 1));
      setText(P::MiddleName, componentAt(values, 2));
      setText(P::Prefix, componentAt(values, 3));
      setText(P::Suffix, componentAt(values, 4));
    } else if (name == EVC_NICKNAME) {
      setText(P::Nickname, first);
    } else if (name == EVC_ORG) {
      setText(P::Organization, componentAt(values, 0));
      setText(P::Department, componentAt(values, 1));
    } else if (name == EVC_TITLE) {
      setText(P::JobTitle, first);
    } else if (name == EVC_NOTE) {
      setText(P::Note, first);
    } else if (name == EVC_BDAY) {
      if (const auto seconds = birthdayOf(first)) {
        (void)record.setValue(P::Birthday, *seconds);
      }
    } else if (name == EVC_PHOTO) {
      if (auto data = photoOf(attribute, first, photoFiles)) {
        (void)record.setImageData(std::move(*data));
      }
    } else if (name == EVC_ADR) {
      // Positions 0 and 1 are not read. Empty parts are left out of the dictionary instead of
      // being stored as empty text.
      addItem(
          P::Address,
          [&] {
            DictionaryValue address;
            const std::array<std::pair<std::size_t, std::string_view>, 5> parts = {
                {{2, keys::kStreet},
                 {3, keys::kCity},
                 {4, keys::kState},
                 {5, keys::kZIP},
                 {6, keys::kCountry}}};
            for (const auto& [index, key] : parts) {
              if (auto part = componentAt(values, index); !part.empty()) {
                address.emplace(key, std::move(part));
              }
            }
            return address;
          }(),
          labelOf(attribute));
    } else if (auto im = imOf(attribute, name, first)) {
      addItem(P::InstantMessage, std::move(im->value), std::move(im->label));
    } else {
      // An attribute that matches nothing here either is ignored, among them FN, which is looked
      // at after the loop.
      for (const auto& [property, attributeName] : kStringItems) {
        if (name == attributeName) {
          // vCard 4 writes telephone numbers as "tel:" URIs.
          std::string value = first;
          if (property == P::Phone && asciiLowercase(value).starts_with("tel:")) {
            // Takes off the four characters of the scheme: "tel:123" becomes "123".
            value.erase(0, 4);
          }
          addItem(property, std::move(value), labelOf(attribute));
        }
      }
    }
  }
  // Decided after the loop, since a card's attributes may come in any order. A middle name, prefix
  // or suffix alone does not count as a name here.
  if (!record.stringValue(P::FirstName) && !record.stringValue(P::LastName) &&
      !record.stringValue(P::Organization) && !record.stringValue(P::Nickname)) {
    // A card with a formatted name only keeps it as the nickname, so it still has a name.
    if (auto* formatted = e_vcard_get_attribute(card, EVC_FN)) {
      setText(P::Nickname, componentAt(valuesOf(formatted), 0));
    }
  }
  for (auto& [property, value] : items) {
    (void)record.setValue(property, std::move(value));
  }
  return record;
}

std::string vcardText(const std::vector<PersonRecord>& records, VCardVersion version) {
  std::string text;
  for (const auto& record : records) {
    GObjectPtr<EVCard> card(e_vcard_new());
    fillVCard(card.get(), record, version);
    g_autofree char* written = e_vcard_to_string(card.get(), EVC_FORMAT_VCARD_30);
    std::string cardText = written;
    if (version == VCardVersion::V4) {
      // EVCard writes 3.0's syntax, which 4.0 shares; the version line says which rules the
      // values follow.
      const auto at = cardText.find("VERSION:3.0");
      // Only the first occurrence is replaced, which is the card's own version line at its top; 11
      // is the length of both texts.
      if (at != std::string::npos) {
        cardText.replace(at, 11, "VERSION:4.0");
      }
    }
    text += cardText;
    // Each card ends its last line, so the next BEGIN:VCARD stands alone on a line, as parseVCards
    // expects.
    if (!text.ends_with("\r\n")) {
      text += "\r\n";
    }
  }
  return text;
}

namespace {

// A line that should yield one attribute: its number in the whole text, counted from 1, and its
// name in capitals.
struct ContentLine {
  std::size_t number;
  std::string name;
};

// The attribute name a content line starts with, without its group ("ITEM1.URL" is "URL").
std::string attributeName(std::string_view line) {
  // The name ends at the first ":" or ";"; a line with neither is taken whole.
  auto name = line.substr(0, line.find_first_of(":;"));
  if (const auto dot = name.find('.'); dot != std::string_view::npos) {
    name.remove_prefix(dot + 1);
  }
  return std::string(name);
}

// The first line the parser left out: where the names of what it read and of the lines part.
std::size_t firstUnreadLine(EVCard* card, const std::vector<ContentLine>& lines) {
  // With the lines VERSION, FN, GARBAGE, TEL and the attributes VERSION, FN, TEL, the walk stops
  // at index 2 and the number of the GARBAGE line is returned. A null card stops it at index 0,
  // the first line.
  std::size_t index = 0;
  for (GList* node = card ? e_vcard_get_attributes(card) : nullptr; node && index < lines.size();
       node = node->next, ++index) {
    const auto* name = e_vcard_attribute_get_name(static_cast<EVCardAttribute*>(node->data));
    if (uppercase(name ? name : "") != lines[index].name) {
      break;
    }
  }
  // The list must not be empty, or size() - 1 would wrap round. parseVCards keeps to this: it
  // calls only when there are more lines than attributes.
  return lines[std::min(index, lines.size() - 1)].number;
}

}  // namespace

// All or nothing: the first card that fails ends the work, with the reason in error and no records
// returned. Empty text gives an empty list, not an error.
std::optional<std::vector<PersonRecord>> parseVCards(std::string_view text, std::string& error) {
  std::vector<PersonRecord> records;
  std::size_t lineNumber = 0;
  std::optional<std::size_t> cardStart;
  std::string card;
  std::vector<ContentLine> contentLines;
  const auto fail = [&error](std::size_t line, std::string why) {
    error = fmt::format("line {}: {}", line, why);
    return std::nullopt;
  };
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    error = "the file is not UTF-8 text";
    return std::nullopt;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    ++lineNumber;
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Serves only to recognise the markers and names; the card receives the line as it was
    // written.
    const auto upper = uppercase(line);
    if (upper == "BEGIN:VCARD") {
      if (cardStart) {
        return fail(lineNumber,
                    fmt::format("a card begins inside the card of line {}", *cardStart));
      }
      // Has a value exactly while a card is open, and gives messages about that card the line it
      // began on.
      cardStart = lineNumber;
      card.clear();
    }
    if (!cardStart) {
      if (!line.empty() && line.find_first_not_of(" \t") != std::string_view::npos) {
        return fail(lineNumber, "text outside BEGIN:VCARD ... END:VCARD");
      }
      continue;
    }
    // Each line gets CRLF again, whichever of the two endings the text had.
    card.append(line).append("\r\n");
    // Folded continuations belong to the line before; empty lines are nothing.
    const bool continuation = line.starts_with(' ') || line.starts_with('\t');
    if (!continuation && !line.empty() && upper != "BEGIN:VCARD" && upper != "END:VCARD") {
      contentLines.push_back({lineNumber, attributeName(upper)});
    }
    if (upper != "END:VCARD") {
      continue;
    }
    GObjectPtr<EVCard> parsed(e_vcard_new_from_string(card.c_str()));
    const auto attributes = parsed ? g_list_length(e_vcard_get_attributes(parsed.get())) : 0u;
    // The parser leaves out the lines it cannot read (and logs them); a card that lost one is
    // not what its writer meant, so it is refused whole.
    if (attributes < contentLines.size()) {
      return fail(firstUnreadLine(parsed.get(), contentLines),
                  "the card does not parse there (a line that is not NAME:VALUE)");
    }
    // The line count is 0 here too, so this is a card of nothing but its BEGIN and END lines.
    if (attributes == 0) {
      return fail(*cardStart, "the card holds nothing");
    }
    // The next card must start with an empty list, or this card's lines would count as lines it
    // lost.
    contentLines.clear();
    records.push_back(recordFromVCard(parsed.get()));
    cardStart.reset();
  }
  // The text ended inside a card, so the message points at the line where that card began.
  if (cardStart) {
    return fail(*cardStart, "the card has no END:VCARD");
  }
  return records;
}

}  // namespace mavrel

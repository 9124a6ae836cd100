// The contacts plugin through the real bridge: a page in the jsc engine calls "Contacts"
// through the page module, with the address book a devices file scripts.
#include "plugins/contacts/MVLContacts.h"

#include <fmt/format.h>

#include "scripted/Devices.h"
#include "tests/core/bridge/HostFixture.h"

namespace mavrel {
namespace {

// Sequential steps in the page: each calls the module and the answer lands in `results` as
// [label, "ok" or "fail", value]; a failure's value is the ContactError's code.
constexpr std::string_view kPrelude = R"(
  var contacts = mavrel.require('mavrel/contacts');
  var steps = [];
  function ok(label) { return function (value) { results.push([label, 'ok', value === undefined ? null : value]); next(); }; }
  function fail(label) { return function (error) { results.push([label, 'fail', error instanceof contacts.ContactError ? error.code : String(error)]); next(); }; }
  function step(label, action) {
    var args = Array.prototype.slice.call(arguments, 2);
    steps.push(function () { contacts[action].apply(null, args.concat([ok(label), fail(label)])); });
  }
  // A step whose call answers nothing: the page goes on at once.
  function silent(label, action) {
    var args = Array.prototype.slice.call(arguments, 2);
    steps.push(function () { contacts[action].apply(null, args.concat([ok(label), fail(label)])); next(); });
  }
  function next() { var s = steps.shift(); if (s) s(); }
)";

// The tests expect these to get the ids 1, 2 and 3 in this order, so the first contact a test adds
// is 4. The birthday is in milliseconds from 1970: -1990137600000 is 23034 days before it, 9
// December 1906. The "%" and "_" in the note are there for the wildcard searches.
constexpr std::string_view kRecords = R"([
  {"name": {"givenName": "Ada", "familyName": "Lovelace"}, "nickname": "Countess",
   "phoneNumbers": [{"type": "mobile", "value": "+44 20 7946 0000"}],
   "emails": [{"type": "home", "value": "ada@example.org"}]},
  {"name": {"givenName": "Jürgen", "familyName": "Müller"},
   "addresses": [{"type": "work", "locality": "Köln"}], "note": "100% _sure_"},
  {"name": {"givenName": "Grace", "familyName": "Hopper"}, "organizations": [{"name": "Navy"}],
   "birthday": -1990137600000}
])";

class ContactsPlugin : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The name registered here has to equal the ios-package value in the configuration below,
    // which is how the feature "Contacts" is tied to the class.
    MVLPluginRegistry::shared().registerClass<MVLContacts>("MVLContacts");
    writeConfig(R"(<widget><feature name="Contacts">
      <param name="ios-package" value="MVLContacts"/></feature></widget>)");
  }
  // Tests call this before run(), since run() starts the page and its steps begin at once.
  void useDevices(std::string_view json) {
    const auto file = dir.write("devices.json", json);
    currentPlatform().devices().use(DevicesFile::load(file));
  }
  void useContacts(std::string_view authorization, std::string_view answers = "[]") {
    // Doubled braces come out of fmt as single ones. The records and answers go in as arguments,
    // so their own braces are not read as placeholders.
    useDevices(fmt::format(R"({{"contacts": {{"authorization": "{}", "records": {}}},
                                 "answers": {}}})",
                           authorization, kRecords, answers));
  }

  /// Runs the page's steps and answers the results by label.
  std::map<std::string, Json> run(std::string_view steps, std::size_t count) {
    // The page loads a copy of the module from the page library, so the steps go through the same
    // script an application's page would use. An unreadable source would give an empty module, and
    // the page's require would then have nothing to find.
    std::ifstream in(std::filesystem::path(MAVREL_PAGE_LIBRARY_DIR) / "mavrel-contacts.js");
    std::stringstream module;
    module << in.rdbuf();
    writeFile("www/mavrel-contacts.js", module.str());
    // `results` has to be declared before the prelude's callbacks use it. The steps are only
    // queued when deviceready fires; the closing next() starts the first, and each answer then
    // starts the one after it.
    dir.write("app/www/index.html",
              std::string("<html><head><script src=\"mavrel.js\"></script>"
                          "<script src=\"mavrel-contacts.js\"></script></head><body><script>\n"
                          "var results = [];\n") +
                  std::string(kPrelude) +
                  "document.addEventListener('deviceready', function () {\n" + std::string(steps) +
                  "\nnext(); });\n</script></body></html>");
    startAndWaitForDeviceReady();
    // The count is of results, not of steps: a silent step that is never answered adds none, so it
    // must be left out of the count.
    const auto answers = waitForResults(count);
    EXPECT_EQ(answers.size(), count) << answers.dump(2);
    // Results are keyed by label, so labels within one run must differ; a repeated one would
    // overwrite the earlier answer. Each value becomes [status, value], the shape that ok() and
    // fail() build for comparison.
    std::map<std::string, Json> byLabel;
    for (const auto& item : answers) {
      byLabel[item[0].get<std::string>()] = Json::array({item[1], item[2]});
    }
    return byLabel;
  }

  static Json ok(Json value) { return Json::array({"ok", std::move(value)}); }
  static Json fail(int code) { return Json::array({"fail", code}); }
  // Keeps the order of the answer, so comparing with a list also checks the order in which
  // contacts were found.
  static std::vector<std::string> familyNames(const Json& found) {
    std::vector<std::string> names;
    for (const auto& contact : found) {
      names.push_back(contact["name"]["familyName"]);
    }
    return names;
  }
};

using Names = std::vector<std::string>;

TEST_F(ContactsPlugin, finds_among_the_scripted_records) {
  useContacts("granted");
  // The steps run one at a time against the same three records, and none of them changes the book,
  // so their expectations do not depend on each other.
  auto answers = run(R"(
    step('everyone', 'find', ['*'], {filter: '', multiple: true});
    step('first only', 'find', ['*'], {multiple: false});
    step('null options', 'find', ['*'], null);
    step('by name', 'find', ['name'], {filter: 'muller', multiple: true, desiredFields: ['name.familyName', 'note']});
    step('by phone type', 'find', ['phoneNumbers'], {filter: 'MOBILE', multiple: true});
    step('by id', 'find', ['displayName'], {filter: '3', multiple: true, desiredFields: ['id']});
    step('wildcards are text', 'find', ['*'], {filter: '%', multiple: true});
    step('underscore', 'find', ['note'], {filter: '_sure_', multiple: true});
    step('quotes', 'find', ['*'], {filter: "'; DROP TABLE person; --", multiple: true});
    step('no such field', 'find', ['shoeSize', 'name.shoe'], {filter: 'Ada', multiple: true});
    step('fields not a list', 'find', 'name', {filter: 'Ada', multiple: true});
    step('filter not text', 'find', ['*'], {filter: {a: 1}, multiple: true});
    step('nul and long', 'find', ['*'], {filter: 'a\u0000b' + new Array(20000).join('x'), multiple: true});
    step('birthday text', 'find', ['birthday'], {filter: '1906', multiple: true});
    step('promise', 'find', ['name'], {filter: 'hopper'});
  )",
                     15);
  EXPECT_EQ(familyNames(answers["everyone"][1]), (Names{"Lovelace", "Müller", "Hopper"}));
  const auto& ada = answers["everyone"][1][0];
  EXPECT_EQ(ada["phoneNumbers"][0]["type"], "mobile");
  EXPECT_EQ(ada["nickname"], "Countess");
  EXPECT_FALSE(ada.contains("displayName"));
  EXPECT_EQ(familyNames(answers["first only"][1]), (Names{"Lovelace"}));
  // Null options still give an answer, but a smaller one than an options object without
  // desiredFields: one contact, with nothing but its id.
  EXPECT_EQ(answers["null options"], ok(Json::parse(R"([{"id": 1}])")));
  // "muller" has to find "Müller", so neither case nor the umlaut counts in the search. Only the
  // desired fields come back, plus the id, which was not asked for.
  EXPECT_EQ(
      answers["by name"],
      ok(Json::parse(R"([{"id": 2, "name": {"familyName": "Müller"}, "note": "100% _sure_"}])")));
  // The filter matches the type of a phone entry, not just its number: "MOBILE" appears in Ada's
  // only as the type "mobile".
  EXPECT_EQ(familyNames(answers["by phone type"][1]), (Names{"Lovelace"}));
  // The search names only displayName, yet "3" finds the third record, so the id is matched as
  // well.
  EXPECT_EQ(answers["by id"], ok(Json::parse(R"([{"id": 3}])")));
  // As an SQL wildcard "%" would match all three records; taken as text it is found only in the
  // note "100% _sure_".
  EXPECT_EQ(familyNames(answers["wildcards are text"][1]), (Names{"Müller"}));
  EXPECT_EQ(familyNames(answers["underscore"][1]), (Names{"Müller"}));
  // The quote must stay part of the searched text. The two searches for Hopper that run after this
  // step also show that the records are still there.
  EXPECT_EQ(answers["quotes"], ok(Json::array()));
  // "Ada" would match the first record if unknown field names fell back to searching everything;
  // they match nothing instead. The two malformed calls after it likewise answer an empty list,
  // not an error.
  EXPECT_EQ(answers["no such field"], ok(Json::array()));
  EXPECT_EQ(answers["fields not a list"], ok(Json::array()));
  EXPECT_EQ(answers["filter not text"], ok(Json::array()));
  // The filter holds a NUL character followed by 19,999 letters, and has to come back as an
  // ordinary search without a match.
  EXPECT_EQ(answers["nul and long"], ok(Json::array()));
  EXPECT_EQ(familyNames(answers["birthday text"][1]), (Names{"Hopper"}));
  EXPECT_EQ(familyNames(answers["promise"][1]), (Names{"Hopper"}));
}

TEST_F(ContactsPlugin, saves_updates_and_removes) {
  useContacts("granted");
  // The order matters: "update", "read" and "remove" rely on the first save having been given id
  // 4, and the last step counts what all the others left behind.
  auto answers = run(R"(
    step('new', 'save', {name: {givenName: 'Alan', familyName: 'Turing'}, phoneNumbers: [{type: 'work', value: '1'}, {type: 'home', value: '2'}]});
    step('update', 'save', {id: 4, nickname: 'Prof', phoneNumbers: [{id: 0, value: ''}, {id: 1, value: '22'}]});
    step('unknown id adds', 'save', {id: 999, nickname: 'Other'});
    step('not a contact', 'save', 'Alan');
    step('read', 'find', ['nickname'], {filter: 'prof', multiple: true});
    step('remove', 'remove', 4);
    step('remove again', 'remove', 4);
    step('remove -1', 'remove', -1);
    step('remove text', 'remove', 'abc');
    step('remove object', 'remove', {id: 1});
    step('remove nothing', 'remove', undefined);
    step('left', 'find', ['*'], {multiple: true, desiredFields: ['nickname']});
  )",
                     12);
  const auto& saved = answers["new"][1];
  EXPECT_EQ(saved["id"], 4);
  EXPECT_EQ(saved["name"]["formatted"], "Alan Turing");
  // Entries are numbered from 0 in the order they were given, and every saved entry gets a "pref".
  // The update below uses these numbers to say which entry it means.
  EXPECT_EQ(saved["phoneNumbers"],
            Json::parse(R"([{"id": 0, "type": "work", "value": "1", "pref": false},
                                                   {"id": 1, "type": "home", "value": "2", "pref": false}])"));
  EXPECT_EQ(answers["update"][1]["nickname"], "Prof");
  // The update sent no name, so the one already stored has to survive: a save with a known id
  // merges into the record instead of replacing it.
  EXPECT_EQ(answers["update"][1]["name"]["familyName"], "Turing");
  // An entry without a type takes the item's label away.
  EXPECT_EQ(answers["update"][1]["phoneNumbers"],
            Json::parse(R"([{"id": 1, "type": null, "value": "22", "pref": false}])"));
  // An id that is not in the book is not kept: the contact is added under the next free one, 5,
  // and not 999.
  EXPECT_EQ(answers["unknown id adds"][1]["id"], 5);
  EXPECT_EQ(answers["not a contact"], fail(4));
  EXPECT_EQ(answers["read"][1].size(), 1u);
  EXPECT_EQ(answers["remove"], ok(nullptr));
  // Code 0 is expected for an id that is already gone and for the text "abc"; code 1 for -1, an
  // object and undefined.
  EXPECT_EQ(answers["remove again"], fail(0));
  EXPECT_EQ(answers["remove -1"], fail(1));
  EXPECT_EQ(answers["remove text"], fail(0));
  EXPECT_EQ(answers["remove object"], fail(1));
  EXPECT_EQ(answers["remove nothing"], fail(1));
  // Three scripted contacts and two added ones, less the one removed, leave four.
  EXPECT_EQ(answers["left"][1].size(), 4u);
}

TEST_F(ContactsPlugin, saves_issued_together_land_one_after_the_other) {
  useContacts("granted");
  // Both saves leave before either answers; the second sees all of the first.
  auto answers = run(R"(
    steps.push(function () {
      var done = 0;
      function both() { if (++done === 2) next(); }
      contacts.save({id: 1, note: 'first', nickname: 'A'}, function (c) { results.push(['a', 'ok', c]); both(); });
      contacts.save({id: 1, note: 'second'}, function (c) { results.push(['b', 'ok', c]); both(); });
    });
    step('read', 'find', ['*'], {filter: '1', desiredFields: ['note', 'nickname']});
  )",
                     3);
  // The nickname comes from the first save and the note from the second. Had the second started
  // from the record as it was before the first, writing it back would have lost the nickname.
  EXPECT_EQ(answers["read"], ok(Json::parse(R"([{"id": 1, "nickname": "A", "note": "second"}])")));
}

TEST_F(ContactsPlugin, permission_denied_answers_20_everywhere) {
  for (const auto* authorization : {"denied", "restricted"}) {
    SCOPED_TRACE(authorization);
    useContacts(authorization);
    auto answers = run(R"(
      step('find', 'find', ['*'], {multiple: true});
      step('save', 'save', {nickname: 'x'});
      step('remove', 'remove', 1);
      step('pick', 'pickContact', ['*']);
      step('choose', 'chooseContact', {});
      step('display', 'displayContact', 1, {});
      step('new', 'newContact');
    )",
                       7);
    for (const auto* action : {"find", "save", "remove", "pick", "choose", "display", "new"}) {
      EXPECT_EQ(answers[action], fail(20)) << action;
    }
    // Each pass starts a page of its own through run(), so the controller of the previous one is
    // dropped first.
    controller.reset();
  }
  // Undetermined: the permission answer decides.
  useContacts("undetermined", R"([{"screen": "permission", "allow": false}])");
  EXPECT_EQ(run("step('find', 'find', ['*'], {multiple: true});", 1)["find"], fail(20));
  controller.reset();
  useContacts("undetermined", R"([{"screen": "permission", "allow": true}])");
  // Once the scripted answer allows access, the same call goes on to find all three records.
  EXPECT_EQ(run("step('find', 'find', ['*'], {multiple: true});", 1)["find"][1].size(), 3u);
}

TEST_F(ContactsPlugin, without_scripted_contacts_a_jsc_run_has_no_address_book) {
  // No devices file is loaded here, so there is no authorization to refuse: the calls fail with 0
  // and not with the 20 of a denied permission.
  auto answers = run(R"(
    step('find', 'find', ['*'], {multiple: true});
    step('save', 'save', {nickname: 'x'});
    step('remove', 'remove', 1);
    step('new', 'newContact');
  )",
                     4);
  for (const auto* action : {"find", "save", "remove", "new"}) {
    EXPECT_EQ(answers[action], fail(0)) << action;
  }
}

TEST_F(ContactsPlugin, screens_are_answered_from_the_devices_file) {
  // The answers are used up in order, one per screen. "pick" counts from 0: 1 is the record with
  // id 2 and 2 the one with id 3, while 7 lies beyond the three records. The single newContact
  // answer serves the first such call and leaves none for the second.
  useContacts("granted", R"([
    {"screen": "contactPicker", "pick": 1},
    {"screen": "contactPicker", "cancel": true},
    {"screen": "contactPicker", "pick": 7},
    {"screen": "contactPicker", "pick": 2},
    {"screen": "newContact", "contact": {"name": {"givenName": "New", "familyName": "Person"}}}
  ])");
  auto answers = run(R"(
    step('picked', 'pickContact', ['name.familyName']);
    silent('cancelled', 'pickContact');
    silent('out of range', 'pickContact');
    step('chosen', 'chooseContact', {fields: ['organizations'], allowsEditing: true});
    step('new', 'newContact');
    step('cancelled new', 'newContact');
    silent('shown', 'displayContact', 2, {allowsEditing: 'TRUE'});
    step('missing', 'displayContact', 99, {});
    step('found new', 'find', ['name'], {filter: 'Person', multiple: true, desiredFields: ['id']});
  )",
                     6);
  EXPECT_EQ(answers["picked"], ok(Json::parse(R"({"id": 2, "name": {"familyName": "Müller"}})")));
  // Neither callback may run for a cancelled or impossible pick. That is why these steps are
  // silent, and why nine steps give only six results.
  EXPECT_FALSE(answers.contains("cancelled"));
  EXPECT_FALSE(answers.contains("out of range"));
  EXPECT_EQ(answers["chosen"][1]["organizations"][0]["name"], "Navy");
  EXPECT_EQ(answers["new"], ok(4));
  // A new-contact screen that is cancelled still succeeds, with -1 in place of an id.
  EXPECT_EQ(answers["cancelled new"], ok(-1));
  EXPECT_EQ(answers["missing"], fail(0));
  EXPECT_EQ(answers["found new"], ok(Json::parse(R"([{"id": 4}])")));
  EXPECT_TRUE(log.contains("[device] screen contactPicker cancelled"));
  EXPECT_TRUE(log.contains("[device] screen newContact cancelled: no answer left"));
  // The page passed the text 'TRUE' for allowsEditing, and it has to count as yes.
  EXPECT_TRUE(log.contains("[device] contact shown: 2, editing allowed"));
}

TEST_F(ContactsPlugin, a_store_the_devices_file_names_is_kept_across_runs) {
  const auto devices =
      fmt::format(R"({{"contacts": {{"store": "book.sqlite", "records": {}}}}})", kRecords);
  // The same file is loaded for both runs, so its records are offered to the store twice. The
  // first run ends with three records and the saved one; adding the records again would give seven
  // instead of the four expected.
  useDevices(devices);
  EXPECT_EQ(run("step('save', 'save', {nickname: 'Kept'});", 1)["save"][1]["id"], 4);
  controller.reset();
  useDevices(devices);
  const auto found = run("step('all', 'find', ['*'], {multiple: true});", 1)["all"][1];
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[3]["nickname"], "Kept");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "book.sqlite"));
}

TEST_F(ContactsPlugin, photos_come_only_from_the_applications_folders_and_must_be_pictures) {
  useContacts("granted");
  const auto documents = dir.path() / "home" / "Documents";
  // Eight signature bytes and nine of filler make the 17. It only begins like a PNG, so a photo
  // has to be accepted without being decoded.
  const std::string png("\x89PNG\r\n\x1a\n-picture-", 17);
  dir.write("home/Documents/photo.png", png);
  dir.write("home/Documents/page.png", "<html>not a picture</html>");
  // This has the right signature and exceeds the limit by just those 17 bytes, so size is the only
  // reason to refuse it.
  dir.write("home/Documents/huge.png", png + std::string(PersonRecord::kLargestImage, 'x'));
  dir.write("outside/secret.png", png);
  const auto path = [&](const std::filesystem::path& file) { return file.string(); };
  // The path given to "climbing out" begins with the Documents folder but leads to
  // outside/secret.png through "..", so comparing the text as written would let it through.
  auto answers = run(fmt::format(R"(
    step('picture', 'save', {{nickname: 'p', photos: [{{value: '{}'}}]}});
    step('file url', 'save', {{nickname: 'u', photos: [{{value: 'file://{}'}}]}});
    step('not a picture', 'save', {{nickname: 'n', photos: [{{value: '{}'}}]}});
    step('huge', 'save', {{nickname: 'h', photos: [{{value: '{}'}}]}});
    step('outside', 'save', {{nickname: 'o', photos: [{{value: '{}'}}]}});
    step('climbing out', 'save', {{nickname: 'c', photos: [{{value: '{}'}}]}});
    step('web', 'save', {{nickname: 'w', photos: [{{value: 'https://example.org/a.png'}}]}});
  )",
                                 path(documents / "photo.png"), path(documents / "photo.png"),
                                 path(documents / "page.png"), path(documents / "huge.png"),
                                 path(dir.path() / "outside/secret.png"),
                                 path(documents / "../../outside/secret.png")),
                     7);
  for (const auto* label : {"picture", "file url"}) {
    const auto& photos = answers[label][1]["photos"];
    ASSERT_EQ(photos.size(), 1u) << label << answers[label];
    // The value answered is a path the test can open, and the file there must hold the very bytes
    // of the original.
    std::ifstream in(photos[0]["value"].get<std::string>(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  }
  // A file in the application's folder that is not a usable picture fails the whole save, unlike
  // the locations below, where just the photo is dropped.
  EXPECT_EQ(answers["not a picture"], fail(4));
  EXPECT_EQ(answers["huge"], fail(4));
  // Files elsewhere are never read; the contact is saved without them.
  for (const auto* label : {"outside", "climbing out", "web"}) {
    EXPECT_EQ(answers[label][0], "ok") << label;
    EXPECT_EQ(answers[label][1]["photos"], nullptr) << label;
  }
  EXPECT_TRUE(log.containsPrefix("error setting contact image: " + path(dir.path() / "outside")));
}

}  // namespace
}  // namespace mavrel

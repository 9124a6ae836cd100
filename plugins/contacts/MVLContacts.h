#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/FileWorker.h"
#include "core/MVLPlugin.h"
#include "plugins/contacts/MVLContact.h"
#include "ports/AddressBook.h"

namespace mavrel {

class ScreenAnswers;

/// Contacts error codes, as the page receives them.
enum class MVLContactError : std::int32_t {
  ContactUnknownError = 0,
  ContactInvalidArgumentError = 1,
  ContactIOError = 4,
  ContactPermissionDeniedError = 20,
};

/// The page's address book, served as "Contacts": find, save and remove contacts, and the people
/// picker, person and new-person screens. Store work runs in order on the plugin's own worker;
/// answers reach the page from the main thread.
class MVLContacts final : public MVLPlugin {
 public:
  explicit MVLContacts(WebView* webView);
  ~MVLContacts() override;
  std::string_view className() const override { return "MVLContacts"; }
  void pluginInitialize() override;

  /// Whether the member under `key`, taken as text, equals `value` ignoring case.
  static bool existsValue(const Json& dictionary, std::string_view value, std::string_view key);

 private:
  void search(const MVLInvokedUrlCommand& command);
  void save(const MVLInvokedUrlCommand& command);
  void remove(const MVLInvokedUrlCommand& command);
  void chooseContact(const MVLInvokedUrlCommand& command);
  void pickContact(const MVLInvokedUrlCommand& command);
  void newContact(const MVLInvokedUrlCommand& command);
  void displayContact(const MVLInvokedUrlCommand& command);

  /// Runs `work` on the worker with the open store, or with none and the code that says why.
  void withAddressBook(std::function<void(AddressBookStore* store, std::int32_t code)> work);
  /// Runs work on the main thread while this plugin is still there.
  void onMain(std::function<void()> work) const;
  /// A main-thread callback that does nothing once this plugin has gone (a screen may outlive
  /// it).
  template <typename Callback>
  auto guarded(Callback callback) const {
    return [alive = std::weak_ptr<const int>(_alive),
            callback = std::move(callback)](auto&&... arguments) mutable {
      if (alive.lock()) {
        callback(std::forward<decltype(arguments)>(arguments)...);
      }
    };
  }
  /// Sends a result from the main thread, while the host is there.
  void answer(MVLPluginResult result, std::string callbackId) const;
  MVLContact contactFor(PersonRecord record) const;
  /// Worker: the contact dictionary of a record, or none when it is gone.
  std::optional<Json> dictionaryOf(AddressBookStore& store, RecordID id, const Json& fields) const;
  /// Whether screens are shown to the person at the window rather than answered by the devices
  /// file.
  bool screensShown() const;
  /// Shows a person for editing, saves the edits, then runs `then` on the main thread.
  void editThen(RecordID id, std::function<void()> then);
  std::optional<Bytes> readImage(std::string_view url, std::string& error) const;

  // Main thread.
  std::optional<AddressBookSource> _source;
  /// Calls that came while the scripted permission prompt waits for its answer.
  std::vector<std::function<void(AddressBookStore* store, std::int32_t code)>> _awaitingSource;
  std::weak_ptr<MVLCommandDelegate> _delegate;
  // Set by `pluginInitialize`; the host's answers outlive its plugins.
  ScreenAnswers* _answers = nullptr;
  std::vector<std::filesystem::path> _imageRoots;
  std::filesystem::path _temporaryDirectory;
  std::string _storeSetting;
  // Worker.
  std::unique_ptr<AddressBookStore> _store;
  bool _opened = false;
  /// The records of a scripted address book, by their position in the devices file.
  std::vector<RecordID> _scriptedRecords;
  // Main thread: expires when the plugin goes, before its worker's last work posts anything.
  std::shared_ptr<const int> _alive = std::make_shared<const int>(0);
  // Last: it goes first, while everything its work uses is still there.
  std::unique_ptr<FileWorker> _worker;
};

}  // namespace mavrel

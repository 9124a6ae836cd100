#pragma once

#include "platform/addressbook/DesktopContacts.h"

namespace mavrel {

/// The contact screens of the window backend, in GTK 4: a people picker (a search entry over a
/// list), a person's details, and a form for a new or edited person. Each is a modal window over
/// the application's window.
class GtkPeopleScreens final : public PeopleScreens {
 public:
  void pickPerson(std::vector<PersonRecord> people,
                  std::function<void(std::optional<RecordID>)> done) override;
  void showPerson(PersonRecord person, bool allowsEditing,
                  std::function<void(std::optional<PersonRecord>)> done) override;
  void newPerson(std::function<void(std::optional<PersonRecord>)> done) override;
};

}  // namespace mavrel

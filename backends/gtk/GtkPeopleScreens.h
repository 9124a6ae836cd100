#pragma once

#include <functional>

#include "services/contacts/DesktopContacts.h"

typedef struct _GtkWidget GtkWidget;

namespace mavrel {

/// The contact screens of the window backend, in GTK 4: a people picker (a search entry over a
/// list), a person's details, and a form for a new or edited person. Each is a sheet over the
/// page in the overlay `sheetHost` gives (so a picture of the window shows it), or a modal window
/// of its own while there is none.
class GtkPeopleScreens final : public PeopleScreens {
 public:
  explicit GtkPeopleScreens(std::function<GtkWidget*()> sheetHost = {});

  void pickPerson(std::vector<PersonRecord> people,
                  std::function<void(std::optional<RecordID>)> done) override;
  void showPerson(PersonRecord person, bool allowsEditing,
                  std::function<void(std::optional<PersonRecord>)> done) override;
  void newPerson(std::function<void(std::optional<PersonRecord>)> done) override;

 private:
  GtkWidget* host() const;

  std::function<GtkWidget*()> _sheetHost;
};

}  // namespace mavrel

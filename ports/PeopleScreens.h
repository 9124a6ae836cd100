#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "ports/AddressBook.h"

namespace mavrel {

/// The people picker, person and new-person screens of a backend with a display. Shown and
/// answered on the main thread.
class PeopleScreens {
 public:
  virtual ~PeopleScreens() = default;

  /// A searchable list of `people`; `done` gets the chosen person's id, or none when cancelled.
  virtual void pickPerson(std::vector<PersonRecord> people,
                          std::function<void(std::optional<RecordID>)> done) = 0;
  /// A person's details; with editing, `done` gets the changed record when the user saved one,
  /// otherwise none when the screen closes.
  virtual void showPerson(PersonRecord person, bool allowsEditing,
                          std::function<void(std::optional<PersonRecord>)> done) = 0;
  /// An empty form; `done` gets the filled-in record (not yet saved), or none when cancelled.
  virtual void newPerson(std::function<void(std::optional<PersonRecord>)> done) = 0;
};

/// The screens a run with a display installed, or null.
PeopleScreens* peopleScreens();

}  // namespace mavrel

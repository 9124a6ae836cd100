/*
 * Puts up contact screens: a searchable picker, a read-only detail view, and a form for editing or
 * creating a person. Each one is opened hidden by openScreen, as a sheet over the host's overlay
 * or as a modal window when there is no host, then filled and shown by present. The Screen state
 * belongs to its root widget, and the handlers keep raw pointers to it that are good only while
 * that root lives. Buttons, row activation and closing the window all end in Screen::answer, which
 * takes the widgets down before it calls the caller back.
 */
#include "backends/gtk/GtkPeopleScreens.h"

#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace mavrel {
namespace {

using P = PersonProperty;

// Falls back from the composite name to the nickname to a fixed text, so a record with neither
// still gives its row or heading something to show.
std::string displayName(const PersonRecord& person) {
  if (const auto name = person.compositeName()) {
    return *name;
  }
  if (const auto* nickname = person.stringValue(P::Nickname)) {
    return *nickname;
  }
  return "(no name)";
}

/// Destroys a screen's root widget, and the screen with it.
void takeAway(GtkWidget* root) {
  // A window is its own root and is destroyed directly. A sheet is a child of the host's overlay
  // and goes away by being removed from it.
  if (GTK_IS_WINDOW(root)) {
    gtk_window_destroy(GTK_WINDOW(root));
    return;
  }
  // The host's window would keep pointing at a default button of the sheet once it is gone.
  if (auto* window = gtk_widget_get_root(root); GTK_IS_WINDOW(window)) {
    auto* chosen = gtk_window_get_default_widget(GTK_WINDOW(window));
    // A default button that the host set outside the sheet is left alone.
    if (chosen && gtk_widget_is_ancestor(chosen, root)) {
      gtk_window_set_default_widget(GTK_WINDOW(window), nullptr);
    }
  }
  gtk_overlay_remove_overlay(GTK_OVERLAY(gtk_widget_get_parent(root)), root);
}

/// One open screen: its root widget (the sheet, or the window) and the answer it owes, given
/// once. It lives as long as the root, so a screen whose host content goes answers nothing.
template <typename Answer>
struct Screen {
  GtkWidget* root = nullptr;
  /// Where the screen's content goes, below its title.
  GtkWidget* body = nullptr;
  // Must hold a callable, because answer invokes it without a check.
  std::function<void(std::optional<Answer>)> done;
  bool answered = false;

  void answer(std::optional<Answer> value) {
    // The first answer wins; a repeated one is ignored.
    if (answered) {
      return;
    }
    answered = true;
    // Taking the root away can free this Screen, so the callback moves to a local first and no
    // member may be touched after takeAway.
    auto finish = std::move(done);
    takeAway(root);
    // The screen is already down here, so the callback can open another one without the two
    // overlapping.
    finish(std::move(value));
  }
};

GtkWidget* box(GtkOrientation orientation) {
  auto* widget = gtk_box_new(orientation, 6);
  gtk_widget_set_margin_start(widget, 12);
  gtk_widget_set_margin_end(widget, 12);
  gtk_widget_set_margin_top(widget, 12);
  gtk_widget_set_margin_bottom(widget, 12);
  return widget;
}

/// A card over the page that takes every click meant for the page while it is up, drawn as the
/// host's dialogs are.
GtkWidget* sheetOver(GtkWidget* host, GtkWidget* body) {
  auto* backdrop = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_add_css_class(backdrop, "mavrel-dialog-backdrop");
  gtk_widget_set_hexpand(backdrop, TRUE);
  gtk_widget_set_vexpand(backdrop, TRUE);
  auto* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_add_css_class(card, "mavrel-dialog");
  gtk_widget_set_size_request(card, 360, 480);
  gtk_widget_set_halign(card, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(card, GTK_ALIGN_CENTER);
  // Gives the card the backdrop's full height to be centred in; otherwise the box would place it
  // at the top.
  gtk_widget_set_vexpand(card, TRUE);
  gtk_box_append(GTK_BOX(card), body);
  gtk_box_append(GTK_BOX(backdrop), card);
  gtk_overlay_add_overlay(GTK_OVERLAY(host), backdrop);
  return backdrop;
}

GtkWidget* windowOver(const char* title, GtkWidget* body) {
  auto* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 480);
  // The window still opens without a default application or an active window, only with no parent
  // to stay above.
  if (auto* application = GTK_APPLICATION(g_application_get_default())) {
    if (auto* parent = gtk_application_get_active_window(application)) {
      gtk_window_set_transient_for(GTK_WINDOW(window), parent);
    }
  }
  gtk_window_set_child(GTK_WINDOW(window), body);
  return window;
}

/// A sheet over the page in `host`, or a modal window over the application's own without one,
/// whose screen state goes with it; closing the window answers none. Shown once its content is
/// in place (`present`).
template <typename Answer>
Screen<Answer>* openScreen(GtkWidget* host, const char* title,
                           std::function<void(std::optional<Answer>)> done) {
  auto* body = box(GTK_ORIENTATION_VERTICAL);
  auto* heading = gtk_label_new(title);
  gtk_label_set_wrap(GTK_LABEL(heading), TRUE);
  gtk_widget_add_css_class(heading, "title-2");
  gtk_box_append(GTK_BOX(body), heading);
  auto* root = host ? sheetOver(host, body) : windowOver(title, body);
  // Hidden until its content is in place, so the first frame shows it whole.
  gtk_widget_set_visible(root, FALSE);
  // The arguments fill Screen's members in declaration order. Root and body have the same type, so
  // swapping those two fields would still compile and mix them up. Ownership passes to the root's
  // data slot just below, whose destroy function deletes the object.
  auto* screen = std::make_unique<Screen<Answer>>(root, body, std::move(done)).release();
  g_object_set_data_full(G_OBJECT(root), "mavrel-screen", screen,
                         [](gpointer data) { delete static_cast<Screen<Answer>*>(data); });
  if (!host) {
    g_signal_connect(root, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                       static_cast<Screen<Answer>*>(data)->answer(std::nullopt);
                       // Stops GTK's own close handling, since answer has already destroyed the
                       // window.
                       return TRUE;
                     }),
                     screen);
  }
  return screen;
}

/// Shows the screen with `focus` taking the keyboard, and `activated` as what Enter presses.
template <typename Answer>
void present(const Screen<Answer>& screen, GtkWidget* focus, GtkWidget* activated = nullptr) {
  if (GTK_IS_WINDOW(screen.root)) {
    gtk_window_present(GTK_WINDOW(screen.root));
  } else {
    gtk_widget_set_visible(screen.root, TRUE);
  }
  // A default widget belongs to a window, not to a sheet. For a sheet this is therefore the host's
  // window, which is why takeAway has to clear it again.
  if (auto* window = gtk_widget_get_root(screen.root); activated && GTK_IS_WINDOW(window)) {
    gtk_window_set_default_widget(GTK_WINDOW(window), activated);
  }
  gtk_widget_grab_focus(focus);
}

// Keeps any callable on the heap as data of the button, which frees it when the button is
// finalized. The copy is not const, so a mutable lambda such as the form's Save works too. An
// underscore in the label marks the access key.
template <typename Handler>
GtkWidget* button(const char* label, Handler handler) {
  auto* widget = gtk_button_new_with_mnemonic(label);
  auto* callback = new Handler(std::move(handler));
  g_object_set_data_full(G_OBJECT(widget), "mavrel-handler", callback,
                         [](gpointer data) { delete static_cast<Handler*>(data); });
  g_signal_connect(
      widget, "clicked", G_CALLBACK(+[](GtkButton* self, gpointer) {
        (*static_cast<Handler*>(g_object_get_data(G_OBJECT(self), "mavrel-handler")))();
      }),
      nullptr);
  return widget;
}

// --- The person form ---

struct FormField {
  const char* label;
  PersonProperty property;
};
// The order here is the order of the form's rows, and Save pairs entry i with field i, so both
// loops must walk this same table.
constexpr std::array<FormField, 7> kTextFields = {{{"_Given name", P::FirstName},
                                                   {"_Family name", P::LastName},
                                                   {"_Nickname", P::Nickname},
                                                   {"_Organization", P::Organization},
                                                   {"_Job title", P::JobTitle},
                                                   {"_Phone", P::Phone},
                                                   {"_E-mail", P::Email}}};

// A missing list and an empty one both give an empty string. The property must hold strings:
// std::get throws on an item of another type, and textOf calls this only for MultiString
// properties.
std::string firstItem(const PersonRecord& person, PersonProperty property) {
  const auto* items = person.multiValue(property);
  if (!items || items->count() == 0) {
    return {};
  }
  return std::get<std::string>(items->items()[0].value);
}

// Gives the text a form field starts with; an absent value becomes an empty string, which
// applyText turns back into no value.
std::string textOf(const PersonRecord& person, PersonProperty property) {
  if (typeOfProperty(property) == PropertyType::MultiString) {
    return firstItem(person, property);
  }
  const auto* text = person.stringValue(property);
  return text ? *text : std::string();
}

// The form's text into the record: empty fields clear their value; a phone or e-mail replaces
// the first item and keeps the others.
void applyText(PersonRecord& person, PersonProperty property, const std::string& text) {
  if (typeOfProperty(property) != PropertyType::MultiString) {
    (void)(text.empty() ? person.removeValue(property) : person.setValue(property, text));
    return;
  }
  // Edits a copy of the list and then stores it whole. With phones 111 and 222, the text 333 gives
  // 333 and 222, while an empty text gives just 222, which becomes the first item. With no phones,
  // 333 is added under the mobile label.
  MultiValue items = person.multiValue(property) ? *person.multiValue(property)
                                                 : MultiValue(PropertyType::MultiString);
  if (items.count() > 0) {
    if (text.empty()) {
      items.removeAt(0);
    } else {
      (void)items.replaceValue(0, text);
    }
  } else if (!text.empty()) {
    (void)items.add(text, std::string(property == P::Phone ? labels::kMobile : labels::kHome));
  }
  (void)person.setValue(property, std::move(items));
}

// Serves both editing and creation; only the title and the starting record differ. The caller's
// record is not changed, as the edited copy comes back through done.
void showForm(GtkWidget* host, const char* title, PersonRecord person,
              std::function<void(std::optional<PersonRecord>)> done) {
  auto* screen = openScreen<PersonRecord>(host, title, std::move(done));
  auto* content = screen->body;
  auto* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  // Shared with the Save handler, which reads the entries at click time. The raw pointers hold
  // because the entries and the button live under the same root.
  auto entries = std::make_shared<std::vector<GtkWidget*>>();
  int row = 0;
  for (const auto& field : kTextFields) {
    auto* label = gtk_label_new_with_mnemonic(field.label);
    gtk_widget_set_halign(label, GTK_ALIGN_END);
    auto* entry = gtk_entry_new();
    gtk_widget_set_hexpand(entry, TRUE);
    gtk_editable_set_text(GTK_EDITABLE(entry), textOf(person, field.property).c_str());
    gtk_label_set_mnemonic_widget(GTK_LABEL(label), entry);
    gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), entry, 1, row, 1, 1);
    entries->push_back(entry);
    ++row;
  }
  auto* noteLabel = gtk_label_new_with_mnemonic("N_ote");
  gtk_widget_set_halign(noteLabel, GTK_ALIGN_END);
  gtk_widget_set_valign(noteLabel, GTK_ALIGN_START);
  auto* note = gtk_text_view_new();
  gtk_widget_set_vexpand(note, TRUE);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(note)),
                           textOf(person, P::Note).c_str(), -1);
  gtk_label_set_mnemonic_widget(GTK_LABEL(noteLabel), note);
  // The sheet's card is as white as the text: the frame shows where to type.
  auto* noteFrame = gtk_frame_new(nullptr);
  gtk_frame_set_child(GTK_FRAME(noteFrame), note);
  gtk_grid_attach(GTK_GRID(grid), noteLabel, 0, row, 1, 1);
  gtk_grid_attach(GTK_GRID(grid), noteFrame, 1, row, 1, 1);
  gtk_box_append(GTK_BOX(content), grid);

  auto* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  gtk_box_append(GTK_BOX(buttons), button("_Cancel", [screen] { screen->answer(std::nullopt); }));
  // The handler owns a copy of the whole record and overwrites only the properties on the form, so
  // the rest, such as addresses, come back as they were.
  auto* save = button("_Save", [screen, entries, note, person]() mutable {
    for (std::size_t i = 0; i < kTextFields.size(); ++i) {
      applyText(person, kTextFields[i].property,
                gtk_editable_get_text(GTK_EDITABLE((*entries)[i])));
    }
    auto* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(note));
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // This text is a new allocation that g_autofree releases, whereas the entries above lend out
    // text they own.
    g_autofree char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    applyText(person, P::Note, text);
    // Has to come last: the screen and the widgets read above may be gone once it returns.
    screen->answer(person);
  });
  gtk_widget_add_css_class(save, "suggested-action");
  gtk_box_append(GTK_BOX(buttons), save);
  gtk_box_append(GTK_BOX(content), buttons);
  present(*screen, entries->front(), save);
}

// --- Details ---

void appendLine(GtkWidget* list, const std::string& caption, const std::string& value) {
  // Callers pass absent properties as empty text, and skipping them here avoids a caption with
  // nothing after it.
  if (value.empty()) {
    return;
  }
  auto* line = gtk_label_new(nullptr);
  // Escaping keeps characters such as & and < in a contact's data from being read as markup.
  g_autofree char* markup =
      g_markup_printf_escaped("<b>%s</b>  %s", caption.c_str(), value.c_str());
  gtk_label_set_markup(GTK_LABEL(line), markup);
  gtk_label_set_wrap(GTK_LABEL(line), TRUE);
  gtk_label_set_selectable(GTK_LABEL(line), TRUE);
  gtk_widget_set_halign(line, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(list), line);
}

void appendItems(GtkWidget* list, const PersonRecord& person, PersonProperty property,
                 const char* caption) {
  const auto* items = person.multiValue(property);
  if (!items) {
    return;
  }
  for (const auto& item : items->items()) {
    std::string value;
    // An item is either plain text or a dictionary of parts. The parts are joined in the
    // dictionary's own order without their keys, so "Oslo" and "0150" become "Oslo, 0150".
    if (const auto* text = std::get_if<std::string>(&item.value)) {
      value = *text;
    } else {
      for (const auto& [key, part] : std::get<DictionaryValue>(item.value)) {
        value += (value.empty() ? "" : ", ") + part;
      }
    }
    // A labelled item carries its label in the caption, as in "Phone (home)"; an unlabelled one
    // shows the caption alone.
    appendLine(list, item.label ? fmt::format("{} ({})", caption, *item.label) : caption, value);
  }
}

}  // namespace

GtkPeopleScreens::GtkPeopleScreens(std::function<GtkWidget*()> sheetHost)
    : _sheetHost(std::move(sheetHost)) {}

// Asked anew for each screen, so a screen opens over the host that is current at that moment. A
// null result makes openScreen use a window.
GtkWidget* GtkPeopleScreens::host() const {
  return _sheetHost ? _sheetHost() : nullptr;
}

void GtkPeopleScreens::pickPerson(std::vector<PersonRecord> people,
                                  std::function<void(std::optional<RecordID>)> done) {
  auto* screen = openScreen<RecordID>(host(), "Choose a contact", std::move(done));
  auto* content = screen->body;
  auto* search = gtk_search_entry_new();
  gtk_box_append(GTK_BOX(content), search);
  auto* list = gtk_list_box_new();
  for (const auto& person : people) {
    auto* label = gtk_label_new(displayName(person).c_str());
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    auto* row = gtk_list_box_row_new();
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), label);
    // The ID is packed into the pointer itself, so there is nothing to free, but it has to fit an
    // int. An ID of 0 is stored as null and reads back as 0.
    g_object_set_data(G_OBJECT(row), "mavrel-id", GINT_TO_POINTER(person.recordID()));
    // Folded once per row here, so that filtering only has to fold the search text. The row frees
    // the string.
    g_object_set_data_full(G_OBJECT(row), "mavrel-name",
                           g_utf8_casefold(displayName(person).c_str(), -1), g_free);
    gtk_list_box_append(GTK_LIST_BOX(list), row);
  }
  gtk_list_box_set_filter_func(
      GTK_LIST_BOX(list),
      [](GtkListBoxRow* row, gpointer data) -> gboolean {
        g_autofree char* wanted = g_utf8_casefold(gtk_editable_get_text(GTK_EDITABLE(data)), -1);
        const auto* name =
            static_cast<const char*>(g_object_get_data(G_OBJECT(row), "mavrel-name"));
        // An empty search shows every row. Otherwise the folded text may match anywhere in the
        // name, so "ANNA" finds "Joanna".
        return !*wanted || (name && std::strstr(name, wanted));
      },
      search, nullptr);
  // The swapped connection passes the list as the first argument, which lets GTK's own function
  // serve directly as the handler.
  g_signal_connect_swapped(search, "search-changed", G_CALLBACK(gtk_list_box_invalidate_filter),
                           list);
  g_signal_connect(list, "row-activated",
                   G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer data) {
                     // The ID is read from the row before answer runs, because answer takes the
                     // rows away with the screen.
                     static_cast<Screen<RecordID>*>(data)->answer(
                         GPOINTER_TO_INT(g_object_get_data(G_OBJECT(row), "mavrel-id")));
                   }),
                   screen);
  auto* scrolled = gtk_scrolled_window_new();
  gtk_widget_set_vexpand(scrolled, TRUE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), list);
  gtk_box_append(GTK_BOX(content), scrolled);
  gtk_box_append(GTK_BOX(content), button("_Cancel", [screen] { screen->answer(std::nullopt); }));
  present(*screen, search);
}

// With editing allowed this is the form, and Save answers with the changed record. Without it the
// details are only displayed, and closing them answers none.
void GtkPeopleScreens::showPerson(PersonRecord person, bool allowsEditing,
                                  std::function<void(std::optional<PersonRecord>)> done) {
  if (allowsEditing) {
    showForm(host(), "Edit contact", std::move(person), std::move(done));
    return;
  }
  auto* screen = openScreen<PersonRecord>(host(), displayName(person).c_str(), std::move(done));
  auto* content = screen->body;
  appendLine(content, "Nickname", textOf(person, P::Nickname));
  appendLine(content, "Organization", textOf(person, P::Organization));
  appendLine(content, "Job title", textOf(person, P::JobTitle));
  appendItems(content, person, P::Phone, "Phone");
  appendItems(content, person, P::Email, "E-mail");
  appendItems(content, person, P::URL, "Web");
  appendItems(content, person, P::Address, "Address");
  appendItems(content, person, P::InstantMessage, "Chat");
  appendLine(content, "Note", textOf(person, P::Note));
  auto* close = button("_Close", [screen] { screen->answer(std::nullopt); });
  gtk_widget_set_valign(close, GTK_ALIGN_END);
  // The button claims the leftover height and sits at its end, which keeps it at the bottom when
  // there are few lines.
  gtk_widget_set_vexpand(close, TRUE);
  gtk_box_append(GTK_BOX(content), close);
  present(*screen, close);
}

void GtkPeopleScreens::newPerson(std::function<void(std::optional<PersonRecord>)> done) {
  // Starts from an empty record. Save only hands the filled one to done; storing it is left to the
  // caller.
  showForm(host(), "New contact", PersonRecord(), std::move(done));
}

}  // namespace mavrel

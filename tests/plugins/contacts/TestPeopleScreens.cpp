// The GTK contact screens in a real window (under Xvfb when there is no display): searched,
// picked, cancelled, filled in and edited as a person at the window would, as sheets over the
// page, or in a window of their own where there is no page.
#include "backends/gtk/GtkPeopleScreens.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "backends/gtk/Display.h"

namespace mavrel {
namespace {

using P = PersonProperty;

// Gives the record an id without any address book: the screens get their people directly from the
// test.
PersonRecord person(RecordID id, const char* given, const char* family) {
  PersonRecord record;
  record.setRecordID(id);
  EXPECT_TRUE(record.setValue(P::FirstName, std::string(given)));
  EXPECT_TRUE(record.setValue(P::LastName, std::string(family)));
  return record;
}

// Runs whatever is ready and returns without blocking. A timer that is not yet due is not waited
// for, so delayed signals need a loop around this.
void settle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

std::vector<GtkWidget*> shownWindows() {
  settle();
  std::vector<GtkWidget*> shown;
  GListModel* windows = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(windows); ++i) {
    // The model hands out a reference, which is released at the end of each pass. The returned
    // pointers are therefore borrowed and hold only while the windows exist.
    g_autoptr(GObject) window = G_OBJECT(g_list_model_get_item(windows, i));
    if (gtk_widget_get_visible(GTK_WIDGET(window))) {
      shown.push_back(GTK_WIDGET(window));
    }
  }
  return shown;
}

/// A window whose overlay holds a page, as the host's window does.
class HostWindow {
 public:
  HostWindow() {
    gtk_overlay_set_child(GTK_OVERLAY(_overlay), _page);
    gtk_window_set_child(GTK_WINDOW(_window), _overlay);
    gtk_window_present(GTK_WINDOW(_window));
  }
  // Destroying the window also lets go of the overlay and page inside it. Tests declare the host
  // before the screens, so the screens are destroyed first, while the overlay they were given
  // still exists.
  ~HostWindow() { gtk_window_destroy(GTK_WINDOW(_window)); }
  HostWindow(const HostWindow&) = delete;
  HostWindow& operator=(const HostWindow&) = delete;

  GtkWidget* overlay() const { return _overlay; }
  GtkWidget* page() const { return _page; }
  /// The screen shown over the page, or null.
  GtkWidget* sheet() const {
    // Pending work runs first, so a sheet that is just opening or closing is seen in its final
    // state. Any visible child of the overlay other than the page counts as the sheet.
    settle();
    for (auto* child = gtk_widget_get_first_child(_overlay); child;
         child = gtk_widget_get_next_sibling(child)) {
      if (child != _page && gtk_widget_get_visible(child)) {
        return child;
      }
    }
    return nullptr;
  }

 private:
  GtkWidget* _window = gtk_window_new();
  GtkWidget* _overlay = gtk_overlay_new();
  GtkWidget* _page = gtk_label_new("page");
};

// Visits a widget before its children and siblings in order, so an index into the result follows
// the layout. The form test relies on this to address fields by number.
void collect(GtkWidget* widget, GType type, std::vector<GtkWidget*>& found) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) {
    found.push_back(widget);
  }
  for (auto* child = gtk_widget_get_first_child(widget); child;
       child = gtk_widget_get_next_sibling(child)) {
    collect(child, type, found);
  }
}

std::vector<GtkWidget*> all(GtkWidget* root, GType type) {
  std::vector<GtkWidget*> found;
  collect(root, type, found);
  return found;
}

// The label is compared with its mnemonic underscore, as in "_Save". A button without a label
// gives null, which g_strcmp0 accepts. It returns right after the click because the handler may
// close the screen and leave the other collected pointers stale.
void click(GtkWidget* root, const char* label) {
  for (auto* widget : all(root, GTK_TYPE_BUTTON)) {
    if (g_strcmp0(gtk_button_get_label(GTK_BUTTON(widget)), label) == 0) {
      g_signal_emit_by_name(widget, "clicked");
      settle();
      return;
    }
  }
  ADD_FAILURE() << "no button " << label;
}

TEST(PeopleScreens, picker_over_the_page_searches_picks_and_goes) {
  const HostWindow host;
  GtkPeopleScreens screens([&host] { return host.overlay(); });
  // The outer optional tells whether the callback ran at all, the inner one whether a person was
  // picked or the screen cancelled.
  std::optional<std::optional<RecordID>> answer;
  screens.pickPerson(
      {person(1, "Ada", "Lovelace"), person(2, "Grace", "Hopper"), person(3, "Alan", "Turing")},
      [&](std::optional<RecordID> id) { answer = id; });
  auto* window = host.sheet();
  ASSERT_TRUE(window);
  // No window of its own: the picture of the host's window shows it.
  EXPECT_EQ(shownWindows(), std::vector{GTK_WIDGET(gtk_widget_get_root(window))});
  gtk_editable_set_text(GTK_EDITABLE(all(window, GTK_TYPE_SEARCH_ENTRY).at(0)), "HOP");
  // The search entry waits a moment before it says the text changed.
  for (int i = 0; i < 100 && answer == std::nullopt; ++i) {
    g_usleep(5000);
    settle();
    std::vector<GtkWidget*> shown;
    for (auto* row : all(window, GTK_TYPE_LIST_BOX_ROW)) {
      // A list box hides filtered rows by clearing their child-visible flag, so the ordinary
      // visible property would still count them.
      if (gtk_widget_get_child_visible(row)) {
        shown.push_back(row);
      }
    }
    // Three people were offered, so a single remaining row means the filter has been applied. With
    // "HOP" that must be Hopper, id 2.
    if (shown.size() == 1) {
      g_signal_emit_by_name(all(window, GTK_TYPE_LIST_BOX).at(0), "row-activated", shown[0]);
      settle();
    }
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 2);
  EXPECT_FALSE(host.sheet());
  EXPECT_EQ(gtk_overlay_get_child(GTK_OVERLAY(host.overlay())), host.page());
}

TEST(PeopleScreens, closing_the_picker_window_cancels_once) {
  // Without an overlay function the screens have no page to cover, so the picker opens a window of
  // its own.
  GtkPeopleScreens screens;
  int answers = 0;
  // Starts at 7 so that the empty value checked below can only have come from the callback.
  std::optional<RecordID> answer = 7;
  screens.pickPerson({person(1, "Ada", "Lovelace")}, [&](std::optional<RecordID> id) {
    ++answers;
    answer = id;
  });
  const auto windows = shownWindows();
  ASSERT_EQ(windows.size(), 1u);
  gtk_window_close(GTK_WINDOW(windows[0]));
  settle();
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_TRUE(shownWindows().empty());
}

TEST(PeopleScreens, new_person_form_and_editing_over_the_page) {
  const HostWindow host;
  GtkPeopleScreens screens([&host] { return host.overlay(); });
  std::optional<std::optional<PersonRecord>> made;
  screens.newPerson([&](std::optional<PersonRecord> record) { made = std::move(record); });
  auto* window = host.sheet();
  ASSERT_TRUE(window);
  // Collects the GtkText inside each entry; its parent is the entry itself, which is what the text
  // is set on.
  auto entries = all(window, GTK_TYPE_TEXT);
  ASSERT_GE(entries.size(), 7u);
  // Given, family, nickname, organization, title, phone, e-mail.
  const auto fill = [&](std::size_t field, const char* text) {
    gtk_editable_set_text(GTK_EDITABLE(gtk_widget_get_parent(entries[field])), text);
  };
  fill(0, "Hedy");
  fill(1, "Lamarr");
  fill(5, "+1 555 0199");
  // Only three fields were filled. The blank nickname must be left out of the record, not stored
  // as empty text.
  click(window, "_Save");
  ASSERT_TRUE(made && *made);
  const auto& record = **made;
  EXPECT_EQ(*record.stringValue(P::FirstName), "Hedy");
  EXPECT_EQ(*record.stringValue(P::LastName), "Lamarr");
  EXPECT_FALSE(record.hasValue(P::Nickname));
  EXPECT_EQ(std::get<std::string>(record.multiValue(P::Phone)->items()[0].value), "+1 555 0199");

  // Editing keeps what the form does not show.
  auto existing = person(4, "Ada", "Lovelace");
  // The form has one phone field for two numbers. Field 5 edits the first, changing "1" to "11"
  // and keeping its label, and the second has to come back untouched.
  MultiValue phones(PropertyType::MultiString);
  (void)phones.add(std::string("1"), std::string(labels::kWork));
  (void)phones.add(std::string("2"), std::string(labels::kHome));
  ASSERT_TRUE(existing.setValue(P::Phone, phones));
  std::optional<std::optional<PersonRecord>> edited;
  screens.showPerson(existing, true,
                     [&](std::optional<PersonRecord> record) { edited = std::move(record); });
  window = host.sheet();
  ASSERT_TRUE(window);
  entries = all(window, GTK_TYPE_TEXT);
  gtk_editable_set_text(GTK_EDITABLE(gtk_widget_get_parent(entries[1])), "King");
  gtk_editable_set_text(GTK_EDITABLE(gtk_widget_get_parent(entries[5])), "11");
  click(window, "_Save");
  ASSERT_TRUE(edited && *edited);
  EXPECT_EQ((*edited)->recordID(), 4);
  EXPECT_EQ(*(*edited)->stringValue(P::LastName), "King");
  const auto& items = (*edited)->multiValue(P::Phone)->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<std::string>(items[0].value), "11");
  EXPECT_EQ(items[0].label, "work");
  EXPECT_EQ(std::get<std::string>(items[1].value), "2");

  // Details without editing close with no answer.
  std::optional<std::optional<PersonRecord>> shown;
  screens.showPerson(existing, false,
                     [&](std::optional<PersonRecord> record) { shown = std::move(record); });
  window = host.sheet();
  ASSERT_TRUE(window);
  click(window, "_Close");
  // The callback does run on closing, but with an empty optional, so the caller can tell that the
  // screen has ended and nothing was changed.
  ASSERT_TRUE(shown);
  EXPECT_FALSE(*shown);
  EXPECT_FALSE(host.sheet());
}

}  // namespace
}  // namespace mavrel

int main(int argc, char** argv) {
  // A display has to exist before gtk_init, which ends the program when it cannot open one. This
  // also comes before InitGoogleTest, which removes the arguments it recognizes from argv.
  mavrel::ensureDisplay(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (!::testing::GTEST_FLAG(list_tests)) {
    gtk_init();
  }
  return RUN_ALL_TESTS();
}

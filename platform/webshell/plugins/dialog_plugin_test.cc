// Dialogs opened from a page and answered by the test as a user would:
// the dialog window is found among the toplevels and given a response.
#include "webshell/plugins/dialog_plugin.h"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "util/file/temp_dir_for_test.h"
#include "webshell/plugins/os_plugin_test_fixture.h"

namespace {
// Drives dialogs from both ends: a page script is started, the GTK window it brings up is found
// among the toplevels and inspected, a response is sent to it, and the text the page settles on is
// compared. DialogPluginTest prepares the app and the shell page script, WaitForDialog finds the
// window, and Finish collects the page's answer. Dialogs are looked up by widget type, so a test
// has to finish one before it starts the next. The flag below is set by the file chooser test and
// read by the leak checker's hook.
bool g_chooser_shown = false;
}  // namespace

// GLib drops its first quark table, on purpose, once a process has made
// more quarks than it holds, and the file chooser makes that many; the
// table was allocated while the library loaded, where no suppression can
// name it. Leak checking is left out for a process that showed a chooser
// (each test case runs in a process of its own under ctest).
extern "C" int __lsan_is_turned_off() {
  // LeakSanitizer looks this hook up by its exact C name, and a non-zero result skips the leak
  // check for the whole process.
  return g_chooser_shown ? 1 : 0;
}

namespace webshell {
namespace {

using testing::RunMainLoopUntil;

// The first visible toplevel of `type`, waiting for it to appear.
GtkWidget* WaitForDialog(GType type) {
  // Stays null if the main loop helper gives up before a match appears, so callers assert on the
  // result before using it.
  GtkWidget* found = nullptr;
  RunMainLoopUntil([&] {
    // The returned list belongs to the caller but the widgets in it do not, so the list is freed
    // below without unreferencing its elements.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l && !found; l = l->next) {
      // The type is checked before GTK_WIDGET is applied, and hidden windows are passed over, so a
      // dialog that exists but is not on screen yet keeps the loop waiting.
      if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) &&
          gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_WIDGET(l->data);
    }
    g_list_free(toplevels);
    return found != nullptr;
  });
  return found;
}

// Depth-first search in the shape of a GtkCallback, so it can hand itself to gtk_container_forall.
// `out` points to a GtkTreeView* that must start as null: null means still searching, and once it
// is set the remaining callbacks return at once, which keeps the first match.
void FindTreeView(GtkWidget* widget, gpointer out) {
  if (*static_cast<GtkTreeView**>(out))
    return;
  if (GTK_IS_TREE_VIEW(widget)) {
    *static_cast<GtkTreeView**>(out) = GTK_TREE_VIEW(widget);
    return;
  }
  // forall also visits a container's internal children, which foreach leaves out. The chooser's
  // file list sits inside such composite widgets.
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(GTK_CONTAINER(widget), FindTreeView, out);
}

// The file list of a chooser dialog.
GtkTreeView* FindFileList(GtkWidget* dialog) {
  GtkTreeView* found = nullptr;
  FindTreeView(dialog, &found);
  return found;
}

// A response without a button gives "(none)", so a missing button fails the label comparison with
// a readable value instead of dereferencing null.
std::string ButtonLabel(GtkWidget* dialog, GtkResponseType response) {
  GtkWidget* button =
      gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return button ? gtk_button_get_label(GTK_BUTTON(button)) : "(none)";
}

std::string Text(GtkWidget* dialog) {
  gchar* text = nullptr;
  // g_object_get hands out a newly allocated copy of a string property, hence the g_free once it
  // has been copied into `out`.
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Fixture for these tests: the desktop fixture plus the dialog commands and the page script that
// offers them as __WEBSHELL__.dialog.
class DialogPluginTest : public testing::DesktopPluginTest {
 protected:
  void SetUp() override {
    // The choosers keep their settings in memory, not in the user's.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // Runs after the setenv above because GLib picks its default settings backend once, at first
    // use; setting the variable later could have no effect.
    DesktopPluginTest::SetUp();
    RegisterDialogPlugin(*app_);
    AddShellPageScript("dialog.js");
  }

  // Runs the main loop until the page's call has settled and returns that text. Empty text stands
  // for "not settled yet", so it is also what comes back, along with a test failure, when the wait
  // gives up. Call it after responding to the dialog, since the page's promise waits for that
  // response.
  std::string Finish(Window& window) {
    std::string text;
    EXPECT_TRUE(RunMainLoopUntil([&] {
      text = Settled(window);
      return !text.empty();
    }));
    return text;
  }
};

TEST_F(DialogPluginTest, MessageBoxesAnswerTheButtonPressed) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  struct Case {
    const char* expression;
    const char* text;
    GtkMessageType type;
    std::vector<std::pair<GtkResponseType, std::string>> buttons;
    // The response id sent to the dialog. It need not belong to a button:
    // GTK_RESPONSE_DELETE_EVENT is what GTK reports when the window is closed.
    GtkResponseType press;
    std::string expected;
  };
  // Between them the cases cover custom and default labels, the icon with and without `kind`, both
  // answers, and closing. The "%s %n" message must show up unchanged, which holds only if the text
  // is not used as a printf format.
  const Case cases[] = {
      {"__WEBSHELL__.dialog.ask('Delete it?', {title: 'Tidy', "
       "yesButtonLabel: 'Delete', noButtonLabel: 'Keep'})",
       "Delete it?",
       GTK_MESSAGE_QUESTION,
       {{GTK_RESPONSE_YES, "Delete"}, {GTK_RESPONSE_NO, "Keep"}},
       GTK_RESPONSE_YES,
       Ok("true")},
      {"__WEBSHELL__.dialog.ask('Again?')",
       "Again?",
       GTK_MESSAGE_QUESTION,
       {{GTK_RESPONSE_YES, "Yes"}, {GTK_RESPONSE_NO, "No"}},
       GTK_RESPONSE_NO,
       Ok("false")},
      {"__WEBSHELL__.dialog.confirm('Sure?', {kind: 'warning'})",
       "Sure?",
       GTK_MESSAGE_WARNING,
       {{GTK_RESPONSE_OK, "Ok"}, {GTK_RESPONSE_CANCEL, "Cancel"}},
       GTK_RESPONSE_OK,
       Ok("true")},
      // Closing the box is a "no".
      {"__WEBSHELL__.dialog.confirm('Closed?')",
       "Closed?",
       GTK_MESSAGE_QUESTION,
       {{GTK_RESPONSE_OK, "Ok"}, {GTK_RESPONSE_CANCEL, "Cancel"}},
       GTK_RESPONSE_DELETE_EVENT,
       Ok("false")},
      {"__WEBSHELL__.dialog.message('Saved %s %n', {kind: 'error', "
       "okLabel: 'Fine'})",
       "Saved %s %n",
       GTK_MESSAGE_ERROR,
       {{GTK_RESPONSE_OK, "Fine"}},
       GTK_RESPONSE_OK,
       Ok("null")},
  };
  // All cases share one page, so each has to settle in Finish before the next Start; otherwise
  // WaitForDialog could pick up the previous box.
  for (const Case& c : cases) {
    Start(*main, c.expression);
    GtkWidget* dialog = WaitForDialog(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_TRUE(dialog) << c.expression;
    EXPECT_EQ(Text(dialog), c.text);
    // Seeded with a type that no case expects, so a property read that leaves it untouched fails
    // the comparison.
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(dialog, "message-type", &type, nullptr);
    EXPECT_EQ(type, c.type) << c.expression;
    for (const auto& [response, label] : c.buttons)
      EXPECT_EQ(ButtonLabel(dialog, response), label) << c.expression;
    // Kept above the page's window.
    EXPECT_NE(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
    // Emits the response signal just as a click on the matching button would. The dialog pointer
    // is not used after this, as the handler may destroy the window.
    gtk_dialog_response(GTK_DIALOG(dialog), c.press);
    EXPECT_EQ(Finish(*main), c.expected) << c.expression;
  }
}

TEST_F(DialogPluginTest, BadArgumentsOpenNothing) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  // Each entry is a command, its arguments as a script expression, and the exact answer expected.
  // No dialog is answered in this test, so the errors have to arrive without a user's response.
  const testing::InvokeCase cases[] = {
      {"ask", "{}",
       Err("missing argument `message` of command "
           "`plugin:dialog|ask`")},
      {"message", "{message: 'x', kind: 'loud'}",
       Err("invalid argument `kind`: expected \"info\", \"warning\" or "
           "\"error\"")},
      {"confirm", "{message: 'x', okLabel: 3}",
       Err("invalid argument `okLabel`: expected a string")},
      {"open", "{options: {multiple: 'yes'}}",
       Err("invalid option `multiple`: expected a boolean")},
      {"open", "{options: {filters: [{name: 'x', extensions: ['../*']}]}}",
       Err("invalid option `filters`: bad extension \"../*\"")},
      {"save", "{options: {defaultPath: 'relative/name.txt'}}",
       Err("invalid option `defaultPath`: expected an absolute path")},
  };
  // The last argument is put before the command names above, so "ask" is invoked as
  // "plugin:dialog|ask".
  ExpectAnswers(*main, cases, "plugin:dialog|");
}

TEST_F(DialogPluginTest, FileDialogs) {
  auto main = Open("main");
  ASSERT_TRUE(main);
  // Set before the first chooser appears, so an assertion that ends the test early still leaves
  // the leak check off.
  g_chooser_shown = true;
  util::file::TempDirForTest temp;
  // These are the only two files in the folder; the multiple-selection step below relies on that
  // when it waits for a count of 2.
  const std::string a = temp.Write("a.png", "x");
  const std::string b = temp.Write("b.PNG", "x");

  // Open one file, with filters and a title.
  Start(*main, "__WEBSHELL__.dialog.open({title: 'Pick one', defaultPath: '" +
                   temp.path() +
                   "', filters: [{name: 'Images', extensions: ['png']}]})");
  GtkWidget* dialog = WaitForDialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_TRUE(dialog);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Pick one");
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  // An assertion rather than an expectation, because the next statement reads the first element of
  // the list.
  ASSERT_EQ(g_slist_length(filters), 1u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)),
               "Images");
  // Frees the list alone: the filters in it still belong to the chooser.
  g_slist_free(filters);
  gtk_file_chooser_select_filename(chooser, a.c_str());
  // The chooser loads its folder asynchronously, so the selection is not readable right after the
  // call. Responding before the name reads back could accept the dialog with nothing selected.
  ASSERT_TRUE(RunMainLoopUntil([&] {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    bool ok = name && a == name;
    g_free(name);
    return ok;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // The expected path goes through JsonValue so that it gets the same quoting and escaping as a
  // JSON string in the answer.
  EXPECT_EQ(Finish(*main), Ok(base::json::JsonValue(a).ToCompactString()));

  // Several files: an array.
  Start(*main, "__WEBSHELL__.dialog.open({multiple: true, defaultPath: '" +
                   temp.path() + "'})");
  dialog = WaitForDialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_TRUE(dialog);
  chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  // Selecting by name replaces the selection: select every row of the
  // folder (the two files) as a user would with Ctrl+A.
  GtkTreeView* list = FindFileList(dialog);
  ASSERT_TRUE(list);
  // The select-all is repeated on each pass because rows arrive while the folder loads; a single
  // call made early would miss those added later.
  ASSERT_TRUE(RunMainLoopUntil([&] {
    gtk_tree_selection_select_all(gtk_tree_view_get_selection(list));
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    guint n = g_slist_length(names);
    g_slist_free_full(names, g_free);
    return n == 2;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(Finish(*main),
            Ok("[" + base::json::JsonValue(a).ToCompactString() + "," +
               base::json::JsonValue(b).ToCompactString() + "]"));

  // A folder.
  Start(*main, "__WEBSHELL__.dialog.open({directory: true, defaultPath: '" +
                   temp.path() + "'})");
  dialog = WaitForDialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  // Nothing is selected here: the folder given as defaultPath has to become the chooser's answer
  // by itself once it has loaded.
  ASSERT_TRUE(RunMainLoopUntil([&] {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    bool ok = name && temp.path() == name;
    g_free(name);
    return ok;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(Finish(*main),
            Ok(base::json::JsonValue(temp.path()).ToCompactString()));

  // Save: the suggested name in the suggested folder.
  const std::string target = temp.path() + "/new name.txt";
  Start(*main, "__WEBSHELL__.dialog.save({defaultPath: '" + target + "'})");
  dialog = WaitForDialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_TRUE(dialog);
  chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  // Waits until the chooser reports folder and suggested name joined as the full target path. The
  // file does not exist, so accepting raises no overwrite question.
  ASSERT_TRUE(RunMainLoopUntil([&] {
    gchar* name = gtk_file_chooser_get_filename(chooser);
    bool ok = name && target == name;
    g_free(name);
    return ok;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(Finish(*main), Ok(base::json::JsonValue(target).ToCompactString()));

  // Cancelled: null.
  Start(*main, "__WEBSHELL__.dialog.save()");
  dialog = WaitForDialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_TRUE(dialog);
  // The page called save() without options, and cancelling must resolve to null rather than
  // reject.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(Finish(*main), Ok("null"));
}

}  // namespace
}  // namespace webshell

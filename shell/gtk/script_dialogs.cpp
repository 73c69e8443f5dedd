/*
 * Replaces WebKit's alert, confirm and prompt with modal GTK dialogs over the shell's window.
 * answerScriptDialogs attaches a heap DialogOwner to the view's script-dialog signal. For each
 * request, onScriptDialog has showScriptDialog build a dialog that holds a reference to the
 * request and, for a prompt, its entry. onScriptDialogResponse later writes the answer, closes the
 * request and destroys the dialog, which drops the reference.
 */
#include "script_dialogs.h"

namespace shell::gtk {
namespace {

// What every dialog of one view needs; freed with the view's signal.
struct DialogOwner {
  GtkWindow* parent;
  std::string title;
};

void showScriptDialog(const DialogOwner& owner, WebKitScriptDialog* request, WebKitScriptDialogType type);
void onScriptDialogResponse(GtkDialog* dialog, gint response, gpointer);

// Returning TRUE claims the request even though it is answered only later, once the user responds;
// the reference held on the dialog keeps the request alive until then.
gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* request, gpointer owner) {
  const auto type = webkit_script_dialog_get_dialog_type(request);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;  // the page never leaves itself
  showScriptDialog(*static_cast<const DialogOwner*>(owner), request, type);
  return TRUE;
}

void showScriptDialog(const DialogOwner& owner, WebKitScriptDialog* request, WebKitScriptDialogType type) {
  // A null first button text ends the varargs list with no buttons, so the buttons are added below
  // according to the dialog type.
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      owner.title.c_str(), owner.parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      nullptr, nullptr);
  // An alert gets only Accept; confirm and prompt also offer Cancel.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancelar", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Aceptar", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_set_spacing(GTK_BOX(content), 10);
  gtk_container_set_border_width(GTK_CONTAINER(content), 14);
  GtkWidget* question = gtk_label_new(webkit_script_dialog_get_message(request));
  gtk_label_set_line_wrap(GTK_LABEL(question), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(question), 60);
  gtk_label_set_xalign(GTK_LABEL(question), 0);
  gtk_container_add(GTK_CONTAINER(content), question);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), webkit_script_dialog_prompt_get_default_text(request));
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);  // Enter accepts
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 36);
    gtk_container_add(GTK_CONTAINER(content), entry);
  }

  // The request stays with the dialog: answered on its response, or dropped,
  // which WebKit takes as a cancel, when the dialog goes unanswered.
  g_object_set_data_full(G_OBJECT(dialog), "tavro-request", webkit_script_dialog_ref(request),
                         reinterpret_cast<GDestroyNotify>(&webkit_script_dialog_unref));
  // The entry stays null for alert and confirm, and the response handler reads it only for a
  // prompt.
  g_object_set_data(G_OBJECT(dialog), "tavro-entry", entry);
  g_signal_connect(dialog, "response", G_CALLBACK(&onScriptDialogResponse), nullptr);
  gtk_widget_show_all(dialog);
  if (entry != nullptr) {
    gtk_widget_grab_focus(entry);
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);  // typing replaces the suggestion
  }
}

void onScriptDialogResponse(GtkDialog* dialog, gint response, gpointer) {
  auto* request = static_cast<WebKitScriptDialog*>(g_object_get_data(G_OBJECT(dialog), "tavro-request"));
  // Any response other than OK counts as refusal, including Escape and closing the dialog.
  const bool accepted = response == GTK_RESPONSE_OK;
  switch (webkit_script_dialog_get_dialog_type(request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(request, accepted);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // A refused prompt leaves the text unset, which the script receives as null.
      if (accepted) {
        auto* entry = static_cast<GtkEntry*>(g_object_get_data(G_OBJECT(dialog), "tavro-entry"));
        webkit_script_dialog_prompt_set_text(request, gtk_entry_get_text(entry));
      }
      break;
    default:
      break;
  }
  // The request is answered before the dialog is destroyed, because destroying it releases the
  // reference this dialog holds.
  webkit_script_dialog_close(request);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // drops the request
}

}  // namespace

void answerScriptDialogs(WebKitWebView* view, GtkWindow* parent, std::string title) {
  // There is one owner per view. It holds its own copy of the title and is deleted by the
  // closure's destroy notify when the handler is disconnected.
  auto* owner = new DialogOwner{parent, std::move(title)};
  g_signal_connect_data(
      view, "script-dialog", G_CALLBACK(&onScriptDialog), owner,
      +[](gpointer data, GClosure*) { delete static_cast<DialogOwner*>(data); }, GConnectFlags{});
}

}  // namespace shell::gtk

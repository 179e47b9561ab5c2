// Native dialogs that the page reaches through the command bridge: its alert, its
// yes/no question and the folder chooser. Every dialog is modal to its parent
// window but never blocks the main loop: the answer arrives in a callback once
// the dialog has closed. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zi::dialogs {

// A message with an OK button; `on_closed` runs after the dialog is gone.
void show_message(GtkWindow* parent, const std::string& text, std::function<void()> on_closed);

// A question with Yes and No buttons; the callback gets true only for Yes
// (closing the dialog any other way counts as No).
void ask_yes_no(GtkWindow* parent, const std::string& text, std::function<void(bool yes)> on_answer);

// Where the folder chooser opens: the user's Pictures folder (XDG user dirs)
// when it exists, else the home folder.
std::string start_folder();

// The desktop's folder chooser, opened in start_folder(); the callback gets
// the chosen folder's path, or nothing when the chooser was cancelled or the
// folder has no local path.
void choose_folder(GtkWindow* parent, const std::string& title,
                   std::function<void(std::optional<std::string> path)> on_chosen);

// The script put into the page before its own: alert(text) becomes a
// "plugin:dialog|message" call that the page does not wait for, and
// confirm(text) a call with buttons "YesNo" whose Promise gives true for yes.
std::string_view page_script();

}  // namespace zi::dialogs

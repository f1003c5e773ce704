#pragma once
// For the gui tier: reports every pop-up menu the program maps, as the labels of its items ("-"
// for a separator), on standard output; "Download Linked File" is chosen when the menu has it, so
// a test sees where such a download would go. The menu is closed before the report.

namespace velmo::gui {

// Main thread, once GTK is initialised.
void watch_menus();

}  // namespace velmo::gui

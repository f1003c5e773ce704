// The program under test in the gui tier: the real start-up on the real desktop host, with the
// test page's asset table and the gui_* commands layered over the shell's.

#include <csignal>

#include "config/app_context.h"
#include "gui_commands.h"
#include "host/gtk/gtk_host.h"
#include "shell/startup.h"

namespace velmo::gui {
const config::FrontendAssets& test_page();
}

int main() {
  velmo::shell::prepare_process();
  std::signal(SIGPIPE, SIG_IGN);
  static velmo::host::gtk::GtkHost desktop;
  static velmo::gui::GuiCommandHost host(desktop);
  velmo::shell::main(host, velmo::gui::test_page());
}

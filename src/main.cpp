// Process entry: hand the first thread to the shell's start-up on the desktop host, with the
// front end this program embeds. The first thread keeps the program's name: on Linux it is the
// process's name, the one process lists and pgrep show.

#include <csignal>

#include "config/app_context.h"
#include "config/embedded_frontend.h"
#include "host/gtk/gtk_host.h"
#include "shell/startup.h"

int main() {
  velmo::shell::prepare_process();
  // Writes to a closed pipe or socket report EPIPE instead of killing the program.
  std::signal(SIGPIPE, SIG_IGN);
  static velmo::host::gtk::GtkHost host;
  velmo::shell::main(host, velmo::config::embedded_frontend());
}

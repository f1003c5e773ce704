#pragma once
// The two operations that bring the window "main" forward.

#include "ipc/app.h"

namespace velmo::shell {

// Show, unminimise and focus "main", whatever its state; failures are ignored.
void show_main_window(ipc::App& app);
// Show and focus "main" only when it is not visible; it is not unminimised.
void show_main_window_if_hidden(ipc::App& app);

}  // namespace velmo::shell

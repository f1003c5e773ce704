#pragma once
// What the web view would do for the page by itself, and the page is not granted: downloads
// (the page's bytes reach the disk only through the save dialog), script dialogs, the file
// chooser of `<input type=file>` (files reach the page only through the program's own open
// dialog, which registers them), printing and a browser's context menu. Each is refused without
// showing anything, and the page goes on.

#include <webkit2/webkit2.h>

namespace velmo::host::gtk {

// Every download the context's views start is cancelled before it has a destination.
void refuse_downloads(WebKitWebContext* context);

// Alerts and the other script dialogs show nothing and answer as if cancelled (confirm and
// before-unload false, prompt null), and so does a file input's chooser; print does nothing; the
// context menu keeps only its editing items, and is not shown when none is left.
void refuse_page_extras(WebKitWebView* view);

// Whether the context menu keeps an item of this stock action.
bool is_editing_action(WebKitContextMenuAction action);

// Leaves only the editing items in `menu`, with no separator at either end or twice in a row.
void keep_editing_items(WebKitContextMenu* menu);

}  // namespace velmo::host::gtk

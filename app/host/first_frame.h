#pragma once

#include <functional>

class QWidget;

namespace velok::host {

// Calls `drawn` once, after the first frame of the web view `view` that shows something: the
// first paint of the widget that draws its frames whose picture is not all of one colour (a page
// not drawn yet shows its background alone). Nothing is watched once it has been called, nor
// after the view is gone. For measuring start-up; each look reads back the frame.
void on_first_frame_with_content(QWidget *view, std::function<void()> drawn);

} // namespace velok::host

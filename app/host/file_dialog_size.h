#pragma once

class QFileDialog;

namespace velok::host {

// A file dialog opens large enough to show its list's columns whole (size, kind and date), its
// names taking the room that is left; never larger than most of its screen.
void open_roomy(QFileDialog *dialog);

} // namespace velok::host

// What netvane's dialogs and message boxes share: Netvane's icon and picture, painted
// here, the product's texts, and the system's texts made fit for a Qt widget.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <string_view>

class QWidget;

namespace netvane {

/// The title of netvane's main dialog and of its message boxes.
inline constexpr char kProductName[] = "Netvane";

/// Netvane's icon (a weather vane over a network), painted at the usual icon sizes.
QIcon NetvaneIcon();

/// The picture of the main dialog, painted at `size` (device-independent pixels).
QPixmap NetvanePicture(QSize size);

/// A text of the system for display: its line breaks are CR LF or LF CR pairs, which a Qt
/// label would show with a stray glyph for the CR, so each pair becomes one LF.
QString DisplayText(std::string_view text);

/// A modal Yes/No box with the stop icon over `parent` (none: a top-level box); true for
/// Yes, the default button. Main thread, with a QApplication.
bool AskYesNoWithStopIcon(QWidget* parent, std::string_view text);

}  // namespace netvane

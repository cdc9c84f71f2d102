// Netvane's desktop part on Qt Widgets.
#pragma once

#include "app/desktop.h"

namespace netvane {

/// The Desktop of the module libnetvane_desktop.so, on Qt Widgets; one per process.
Desktop& QtDesktop();

}  // namespace netvane

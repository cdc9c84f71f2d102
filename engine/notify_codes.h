// The notification codes of the engine object. The list lives in the automation
// layer so that the components posting the codes do not depend on the engine.
#pragma once

#include "automation/notify_codes.h"

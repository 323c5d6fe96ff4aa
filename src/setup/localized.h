// The setup application's texts: the shared lookup, under the names the
// setup code uses.
#pragma once

#include "platform/standins/localized.h"

namespace companion::setup {

using platform::adjustedArguments;
using platform::formatted;
using platform::localized;
using platform::localizedIn;
using platform::setTextBundleForTesting;

}  // namespace companion::setup

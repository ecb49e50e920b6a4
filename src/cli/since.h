#pragma once
// Since expressions, as inbox and watch use them.
#include "steps/since.h"

namespace cli {

using steps::parseSince;

}  // namespace cli

#pragma once
// Since expressions and the integers they are made of, as inbox and watch use them.
#include "steps/since.h"

namespace cli {

using steps::parseInt64;
using steps::parseSince;

}  // namespace cli

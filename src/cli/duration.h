#pragma once
// The duration notation, as the option parser and watch use it.
#include "steps/duration.h"

namespace cli {

using steps::formatDuration;
using steps::parseDuration;

}  // namespace cli

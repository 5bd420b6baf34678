#pragma once

#include <chrono>

namespace quorin::apps {

// When pollDriverHealth last saw the detection state "triggered"; the clock's
// zero means never. The tray glyph holds "triggered" for a moment after it.
extern std::chrono::steady_clock::time_point lastTriggerSeen;

}  // namespace quorin::apps

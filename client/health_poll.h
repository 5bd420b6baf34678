#pragma once

#include <chrono>
#include <string>

namespace quorin::apps {

// When pollDriverHealth last saw the detection state "triggered"; the clock's
// zero means never. The tray glyph holds "triggered" for a moment after it.
extern std::chrono::steady_clock::time_point lastTriggerSeen;

// Whether the training screen has something to draw for a run in this progress state
// ("collecting", "computing", "ready"); any other state counts as no run to show.
bool trainingScreenShows(const std::string& state);

}  // namespace quorin::apps

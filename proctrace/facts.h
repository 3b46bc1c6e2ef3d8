// The tracer's events as JSON Lines, one object a fact, for programs that
// read what happened rather than the report's words.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "events.h"

// EVENTS, a line each; a field at its default value is left out.
std::string json_lines(const std::vector<event>& events);

// The events of TEXT, as json_lines wrote them; nothing when a line is not
// one, with its number (from 1) in BAD.
std::optional<std::vector<event>> read_json_lines(const std::string& text, std::size_t& bad);

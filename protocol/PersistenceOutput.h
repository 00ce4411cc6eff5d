#pragma once

#include <string>

// Where the verbose "$ " lines of message persistence go. They are meant for a
// person watching the process, so by default they go to standard output, each
// followed by a line break and a flush, never to the agent log.
//
// This is the one place those lines pass through; when the platform's logging
// offers a channel for them, this file is what gets replaced.
namespace PersistenceOutput {

using Sink = void (*)(const std::string& line);

// Writes one line (without its line break) to the current sink.
void write(const std::string& line);

// Replaces the sink and returns the previous one; nullptr restores standard
// output. Tests install a sink to capture the lines.
Sink setSink(Sink sink);

}  // namespace PersistenceOutput

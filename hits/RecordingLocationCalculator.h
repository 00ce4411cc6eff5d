#pragma once

// Turns a frame's position in rewritten code into the instruction index the
// application's own class file has.
//
// Least form: the calculator comes with the recording-location work; until
// then it holds nothing and computes nothing.
class RecordingLocationCalculator {};

// The debugger output: text goes to standard error when ORVEL_DEBUG_TRACE is
// set (not empty), and nowhere otherwise.
#pragma once

void OutputDebugStringA(const char* text);

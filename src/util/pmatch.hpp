// pmatch.hpp - shell-style pattern matching over bytes (case counts)
#pragma once

// pmatch - 1 when the whole text matches the pattern, else 0.
int pmatch(const char* pattern, const char* text);

// For tests of platform-neutral code that logs: WriteLogLine collects the formatted messages
// here instead of writing a file.
#pragma once

#include <string>
#include <vector>

namespace qvntest {

std::vector<std::string> CapturedLogLines();
void ClearCapturedLog();
// True when some captured line contains `text`.
bool LogContains(const std::string& text);

}  // namespace qvntest

// Versions and the client's processes.
#pragma once

#include <string>

namespace installer {

// 1 when a is the greater dotted version, -1 when smaller, 0 when they count as equal (the
// comparison ends at the first step in which either text has run out).
int CompareVersion(const std::u16string& a, const std::u16string& b);
// The running processes (this one aside) whose program name equals `name`, ignoring case;
// each is ended when `terminate` is set.
int CountProcesses(const std::u16string& name, bool terminate);
// Ends the client and its sibling programs.
void KillRelatedProcesses();

}  // namespace installer

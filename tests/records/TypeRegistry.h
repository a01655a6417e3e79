// Every record type, expanded from the definition files: what the sweep, the layout
// checks and the export check iterate, so that new types join them by their rows alone.
#pragma once

#include <string>
#include <vector>

namespace recordtest {

struct TypeEntry {
  int number;
  std::string name;
  void (*sweep)();   // fill, Dup, compare, free the source, compare again, release
  void (*layout)();  // members in declared order at their natural places, capacities as declared
};

const std::vector<TypeEntry>& AllTypes();

}  // namespace recordtest

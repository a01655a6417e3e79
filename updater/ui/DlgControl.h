// A control of the updater's headless dialogs: the record of what the control shows.
#pragma once

#include <string>

namespace rnv {

struct DlgControl {
  std::string text;
  bool enabled = true;
  bool visible = true;
  int position = 0;
  int rangeLow = 0, rangeHigh = 100;
};

}  // namespace rnv

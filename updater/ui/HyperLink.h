// The static control that shows a web address as a link and opens it when clicked. Without
// a screen the control's window is its record (DlgControl); what would be drawn (the text
// colour, the underline, the cursor, the tooltip) is kept for tests to read.
//
//   CHyperLink link;  link.Subclass(&controls[1002]);   // the set-up of the bound control
//   link.AssignUrl("http://www.example.com/");
//   link.OnClicked();                                   // opens the address
#pragma once

#include <cstdint>
#include <string>

#include "updater/ui/DlgControl.h"
#include "winui/winui.h"

namespace rnv {

typedef uint32_t COLORREF;
constexpr COLORREF Rgb(int r, int g, int b) {
  return static_cast<COLORREF>(r & 0xFF) | static_cast<COLORREF>(g & 0xFF) << 8 | static_cast<COLORREF>(b & 0xFF) << 16;
}

class CHyperLink {
 public:
  // Binds the control's record and sets the control up: the address and the text stand in
  // for each other when one is empty, and the tooltip shows the address.
  void Subclass(DlgControl* control);
  void AssignUrl(const std::string& url);
  void ApplyUnderline(bool underline);
  void SetColours(COLORREF link, COLORREF visited, COLORREF hover);
  void SetLinkCursor(HCURSOR cursor) { cursor_ = cursor; }

  // The control's messages: the pointer over it and away, and the reflected click.
  void OnMouseMove();
  void OnMouseLeave();
  void OnClicked();

  // The colour the text is drawn in (the visited colour is never drawn).
  COLORREF TextColour() const { return pointerOver_ ? hoverColour_ : linkColour_; }
  COLORREF VisitedColour() const { return visitedColour_; }  // kept for the caller
  bool PointerOver() const { return pointerOver_; }
  bool Underline() const { return underline_; }
  HCURSOR Cursor() const { return cursor_; }
  const std::string& Url() const { return url_; }
  const std::string& TooltipText() const { return tooltipText_; }
  bool TooltipActive() const { return tooltipActive_; }

  // The shell's "open" on the address; else the command of the program that opens .htm
  // files, with the address in place of its %1. True when either started.
  static bool OpenUrl(const std::string& url);

 private:
  DlgControl* control_ = nullptr;
  COLORREF linkColour_ = Rgb(0, 0, 238);
  COLORREF visitedColour_ = Rgb(85, 26, 139);
  COLORREF hoverColour_ = Rgb(255, 0, 0);
  bool pointerOver_ = false;
  bool underline_ = false;
  std::string url_;
  HCURSOR cursor_ = nullptr;
  bool tooltipCreated_ = false;
  bool tooltipActive_ = false;
  std::string tooltipText_;
};

// The browser command with the address in place of its first quoted "%1" (else its first
// bare %1) and everything after it; without %1 the address is appended after a blank.
std::string BrowserCommandFor(const std::string& command, const std::string& url);

}  // namespace rnv

// A control channel for the real-window tests, where no input can be sent to the windows (a
// Wayland compositor without input devices). Off unless the environment asks for it.
#pragma once

// When KETTO_TEST_CONTROL is set, reads commands from the standard input, one a line, and
// answers each on the standard output with what it printed and then "ok", or "error" and why:
//   minimise TITLE   minimises the window with this title, as its title bar's button would
//   menu CAPTION     runs the canvas window's menu command of this caption ("&" left out)
//   state            one line per window: "window TITLE visible=0|1 minimised=0|1
//                    maximised=0|1 frame=WxH client=WxH area=WxH", the area being the
//                    available area of the window's screen
void StartTestControlIfAsked();

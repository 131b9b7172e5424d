// The text marker's reaction to a key press: the tool bar goes away.
#pragma once

namespace tavelin::text_marker {

inline constexpr char kSysmenuLabel[] = "sysmenu";

// When the tool bar ("sysmenu") exists and shows: no longer on top, hidden,
// and its page told ("bridge_api://window_hide"). Main thread.
void hide_sysmenu_on_key();

}  // namespace tavelin::text_marker

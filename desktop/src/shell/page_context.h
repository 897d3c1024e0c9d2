// The one web context every page of the program runs in: the "vantiro" scheme serving the pages'
// files, and the pages' web storage kept in the configuration folder from one start to the next.
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace tovra::shell {

// "vantiro://app/" + the asset's path and fragment, e.g. "index.html#main".
std::string page_address(std::string_view page);

// Made at the first call, with the scheme registered; lasts as long as the process.
WebKitWebContext* page_context();

// Before the process ends at once: waits until the web engine has taken every storage write the
// pages of the open windows made, so that the engine's storage, which outlives the process only
// long enough to save what it holds, has it to save. Runs the main loop meanwhile; gives up after
// `limit_ms`. Main thread.
void settle_page_storage(guint limit_ms);

}  // namespace tovra::shell

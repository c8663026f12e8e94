// The embedded platform browser. Not built yet: its shared state is registered empty so that the
// registry's order is that of the full program.
#pragma once

namespace marketing_browser {

// The owner slots and the page lock of the one platform view.
struct MarketingBrowser {};

}  // namespace marketing_browser
